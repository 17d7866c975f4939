#pragma once

#include "systools/runner.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which computer a request comes from: the hardware UUID from the identity tool and the
// serial of the first storage device from the system profiler.
namespace quorell {

// Names the platform the client was built for.
#ifdef __APPLE__
inline constexpr std::string_view kIncompatibleMessage
    = "This version of Mac is not compatible. Sorry";
#else
inline constexpr std::string_view kIncompatibleMessage
    = "This version of Linux is not compatible. Sorry";
#endif
inline constexpr std::string_view kNoUniqueIdMessage
    = "Sorry. This computer is not having a unique ID\nWe cannot proceed, sadly";

// The bytes between the first start marker and the next end marker after it; empty when
// either is missing.
std::string ExtractBetween(std::string_view text, std::string_view start, std::string_view end);

// True when a regular file exists at path, symbolic links followed. Anything else (nothing, a
// directory, a FIFO, a device such as /dev/zero) counts as missing: it could not be
// fingerprinted in bounded time.
bool IdentityToolPresent(const std::string &path);

// What stands at the identity tool's path, for a log: "is a file", "is missing (No such file
// or directory)", "is missing (File name too long)", "is a folder", "is not a regular file".
std::string DescribeIdentityTool(const std::string &path);

// The UUID in the identity tool's output: the value behind the first IOPlatformUUID key,
// "<string>" tags removed, trimmed. Empty when the key or its end is missing.
std::string ParsePlatformUUID(std::string_view output);

// The serial in a profiler XML listing: blanks and line ends removed everywhere, then the
// value of the first device_serial key, trimmed.
std::string ParseDiskSerial(std::string_view listing);

// A tool prints a few hundred bytes; more than this is cut off, and the tool ended.
inline constexpr std::size_t kToolOutputCap = 16 * 1024 * 1024;

// How each run of a tool is bounded: a run that outlives the timeout counts as blank output.
// whileWaiting is called about every 20 ms while a tool runs; report, when set, is told of
// every run.
struct ToolOptions {
    std::optional<std::chrono::milliseconds> timeout; // the client always gives one
    std::function<void()> whileWaiting;
    RunObserver report;
};

// Runs the identity tool. nullopt when it prints nothing but blanks (or cannot be started,
// or runs past the timeout): the computer has no unique ID. Otherwise the UUID, possibly
// empty.
std::optional<std::string> ReadPlatformUUID(
    const std::string &identityTool, const ToolOptions &options);

// Runs the profiler: the SATA listing decides between SATA and NVMe, then the chosen XML
// listing gives the first device's serial. Empty when there is none.
std::string ReadDiskSerial(const std::string &profilerTool, const ToolOptions &options);

} // namespace quorell
