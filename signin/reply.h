#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorell {

// The service answers "<wait in ms>|<message>[|ignored...]"; a reply without "|" is shown
// whole.
struct Reply {
    bool hasWait = false;
    std::string wait; // piece 1, verbatim
    std::string message; // piece 2, verbatim
};

Reply ParseReply(std::string_view reply);

// The number a wait text stands for: optional spaces and tabs, an optional sign, then decimal
// digits to the very end, as many as there are; a number past 64 bits is held at the largest
// (or smallest) one. Nothing when the text has any other form.
std::optional<std::int64_t> ParseWait(std::string_view wait);

// The cool-down a wait text asks for: a positive number of milliseconds, held to cap however
// many digits it has. Nothing for 0, a negative number or any other text, so that a wait can
// never lock the window.
std::optional<std::chrono::milliseconds> CooldownMilliseconds(
    std::string_view wait, std::chrono::milliseconds cap);

// What a log may say of a wait: the number it converted to, or that it did not, and its
// length; never the server's bytes themselves. "5000 ms (4 bytes)", "not a number (12 bytes)".
std::string DescribeWait(std::string_view wait);

} // namespace quorell
