// The identity tool's and the profiler's output are read as they come: any bytes, any length.
// The input is "start marker" NUL "end marker" NUL "text" for ExtractBetween (missing pieces are
// empty); the two tool parsers read the whole input.
#include "signin/probe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kStringTag = "<string>";

bool Blank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

bool Trimmed(std::string_view text)
{
    return text.empty() || (!Blank(text.front()) && !Blank(text.back()));
}

// Takes the next NUL-terminated piece off the front of input; the rest when there is no NUL.
std::string_view TakePiece(std::string_view &input)
{
    const std::size_t nul = input.find('\0');
    const std::string_view piece = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view {} : input.substr(nul + 1);
    return piece;
}

void CheckExtractBetween(std::string_view input)
{
    const std::string_view start = TakePiece(input);
    const std::string_view end = TakePiece(input);
    const std::string_view text = input;
    const std::string value = quorell::ExtractBetween(text, start, end);

    if (text.find(value) == std::string_view::npos)
        __builtin_trap();
    if (value.empty())
        return;
    // A value stands right behind the first start marker, and the first end marker after it
    // closes it.
    const std::size_t startAt = text.find(start);
    if (startAt == std::string_view::npos)
        __builtin_trap();
    const std::size_t valueAt = startAt + start.size();
    if (text.substr(valueAt, value.size()) != value
        || text.find(end, valueAt) != valueAt + value.size())
        __builtin_trap();
}

void CheckPlatformUUID(std::string_view output)
{
    const std::string uuid = quorell::ParsePlatformUUID(output);
    if (!Trimmed(uuid))
        __builtin_trap();

    // The tags go in one pass from left to right, so "<str<string>ing>" leaves "<string>": a
    // tag can only remain where removing another one joined its two halves.
    const std::string value
        = quorell::ExtractBetween(output, "<key>IOPlatformUUID</key>", "</string>");
    std::string untagged;
    for (std::size_t at = 0; at < value.size();) {
        if (value.compare(at, kStringTag.size(), kStringTag) == 0) {
            at += kStringTag.size();
        } else {
            untagged += value[at++];
        }
    }
    std::size_t begin = 0;
    std::size_t end = untagged.size();
    while (begin < end && Blank(untagged[begin]))
        ++begin;
    while (end > begin && Blank(untagged[end - 1]))
        --end;
    if (uuid != std::string_view(untagged).substr(begin, end - begin))
        __builtin_trap();
}

void CheckDiskSerial(std::string_view listing)
{
    const std::string serial = quorell::ParseDiskSerial(listing);
    if (serial.find_first_of(" \t\n\r") != std::string::npos || !Trimmed(serial))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    CheckExtractBetween(input);
    CheckPlatformUUID(input);
    CheckDiskSerial(input);
    return 0;
}
