// The code box takes any bytes a user can paste.
#include "signin/intake.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool Blank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view typed(reinterpret_cast<const char *>(data), size);
    const quorell::CodeIntake code = quorell::IntakeCode(typed);

    // The trimmed code, worked out here byte by byte rather than with the helper under test.
    std::size_t begin = 0;
    std::size_t end = typed.size();
    while (begin < end && Blank(typed[begin]))
        ++begin;
    while (end > begin && Blank(typed[end - 1]))
        --end;
    if (code.signincode != typed.substr(begin, end - begin))
        __builtin_trap();
    if (!code.signincode.empty()
        && (Blank(code.signincode.front()) || Blank(code.signincode.back())))
        __builtin_trap();

    const std::size_t hyphen = code.signincode.find('-');
    if (code.accepted != (hyphen != std::string::npos))
        __builtin_trap();

    std::string prefix;
    if (code.accepted) {
        for (char c : std::string_view(code.signincode).substr(0, hyphen))
            prefix += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    if (code.codeprefix != prefix)
        __builtin_trap();
    return 0;
}
