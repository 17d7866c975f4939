/*
 * Divides a reply at its bars and turns the wait, kept as text until then, into a number.
 * ParseWait is the one place where that text is converted; the cool-down and the log's words both
 * rest on it, so they agree on what counts as a number.
 */
#include "reply.h"

#include "base/bytes.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorell {

Reply ParseReply(std::string_view reply)
{
    Reply parsed;
    const std::size_t bar = reply.find('|');
    if (bar == std::string_view::npos)
        return parsed;
    parsed.hasWait = true;
    parsed.wait = std::string(reply.substr(0, bar));
    const std::size_t next = reply.find('|', bar + 1);
    // In "5000|Hi|x" the bars stand at 4 and 7, so the length is 7 - 4 - 1 = 2 and the message is
    // "Hi"; without a second bar it runs to the end.
    parsed.message = std::string(reply.substr(
        bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1));
    return parsed;
}

std::optional<std::int64_t> ParseWait(std::string_view wait)
{
    std::size_t at = 0;
    while (at < wait.size() && (wait[at] == ' ' || wait[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < wait.size() && (wait[at] == '+' || wait[at] == '-'))
        negative = wait[at++] == '-';
    if (at == wait.size())
        return std::nullopt;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; at < wait.size(); ++at) {
        const char c = wait[at];
        if (!IsAsciiDigit(c))
            return std::nullopt;
        // Dividing keeps the test itself from overflowing: after 922337203685477580 a 7 still fits
        // exactly, while an 8 holds the value.
        const int digit = c - '0';
        // Held at the largest from here on; the digits that follow are still checked.
        value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    // The value is at most the largest, so negating it cannot overflow.
    return negative ? -value : value;
}

std::optional<std::chrono::milliseconds> CooldownMilliseconds(
    std::string_view wait, std::chrono::milliseconds cap)
{
    const std::optional<std::int64_t> value = ParseWait(wait);
    if (!value || *value <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(std::min<std::int64_t>(*value, cap.count()));
}

std::string DescribeWait(std::string_view wait)
{
    const std::string length = " (" + std::to_string(wait.size()) + " bytes)";
    const std::optional<std::int64_t> value = ParseWait(wait);
    if (!value)
        return "not a number" + length;
    // A number held at the largest stood for that many or more.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    const char *beyond = *value == kLargest ? " or more" : *value == -kLargest ? " or less" : "";
    return std::to_string(*value) + " ms" + beyond + length;
}

} // namespace quorell
