/*
 * Asks two tools which computer this is and cuts the answers out of their text. Output goes from
 * RunTool to a parser, and both parsers cut with ExtractBetween, so a missing marker gives an
 * empty value and no error. The readers judge a run only by whether its output is blank. They
 * share no state; Press decides that the UUID is read before the serial.
 */
#include "probe.h"

#include "base/bytes.h"
#include "base/files.h"
#include "systools/runner.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace quorell {
namespace {

constexpr std::string_view kUuidKey = "<key>IOPlatformUUID</key>";
constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";
constexpr std::string_view kSerialKey = "<key>device_serial</key><string>";

std::string RemoveAll(std::string_view text, std::string_view what)
{
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos;
         from = at + what.size())
        result.append(text.substr(from, at - from));
    result.append(text.substr(from));
    return result;
}

bool IsBlank(std::string_view text)
{
    return Trim(text).empty();
}

std::string RunTool(
    const std::string &tool, const std::vector<std::string> &arguments, const ToolOptions &options)
{
    RunOptions run;
    run.deadline = options.timeout;
    run.maxOutput = kToolOutputCap;
    run.whileWaiting = options.whileWaiting;
    RunResult result = RunProgram(tool, arguments, run);
    // How the run ended goes to the report alone. The report comes before the return, which moves
    // the output out of result.
    if (options.report)
        options.report({ tool, arguments, DescribeEnd(result, run), result });
    return std::move(result.output);
}

} // namespace

std::string ExtractBetween(std::string_view text, std::string_view start, std::string_view end)
{
    const std::size_t startAt = text.find(start);
    if (startAt == std::string_view::npos)
        return {};
    const std::size_t valueAt = startAt + start.size();
    // The search resumes behind the start marker, so an earlier end marker is passed over: in
    // "]a[b]" the value begins at 3, its end is at 4, and "b" comes back.
    const std::size_t endAt = text.find(end, valueAt);
    if (endAt == std::string_view::npos)
        return {};
    return std::string(text.substr(valueAt, endAt - valueAt));
}

bool IdentityToolPresent(const std::string &path)
{
    return IsRegularFile(path);
}

std::string DescribeIdentityTool(const std::string &path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return "is missing (" + std::string(std::strerror(errno)) + ")";
    if (S_ISDIR(status.st_mode))
        return "is a folder";
    if (!S_ISREG(status.st_mode))
        return "is not a regular file";
    return "is a file";
}

std::string ParsePlatformUUID(std::string_view output)
{
    return Trim(RemoveAll(ExtractBetween(output, kUuidKey, kStringClose), kStringOpen));
}

std::string ParseDiskSerial(std::string_view listing)
{
    // kSerialKey has its tags side by side, while a listing may put blanks or line breaks between
    // them; without this pass the search would miss them.
    std::string compact;
    compact.reserve(listing.size());
    for (char c : listing) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            compact += c;
    }
    return Trim(ExtractBetween(compact, kSerialKey, kStringClose));
}

std::optional<std::string> ReadPlatformUUID(
    const std::string &identityTool, const ToolOptions &options)
{
    const std::string output
        = RunTool(identityTool, { "-d2", "-a", "-c", "IOPlatformExpertDevice" }, options);
    if (IsBlank(output))
        return std::nullopt;
    return ParsePlatformUUID(output);
}

std::string ReadDiskSerial(const std::string &profilerTool, const ToolOptions &options)
{
    std::string output = RunTool(profilerTool, { "SPSerialATADataType" }, options);
    // The plain listing is only a test: once it is not blank, the XML listing replaces it. That
    // makes two or three runs, each with its own timeout.
    if (!IsBlank(output)) {
        output = RunTool(profilerTool, { "-XML", "SPSerialATADataType" }, options);
    } else {
        output = RunTool(profilerTool, { "SPNVMeDataType" }, options);
        if (!IsBlank(output))
            output = RunTool(profilerTool, { "-XML", "SPNVMeDataType" }, options);
    }
    if (IsBlank(output))
        return {};
    return ParseDiskSerial(output);
}

} // namespace quorell
