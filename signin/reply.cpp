#include "reply.h"

#include "base/bytes.h"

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
    parsed.message = std::string(reply.substr(
        bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1));
    return parsed;
}

std::optional<int> CooldownMilliseconds(std::string_view wait)
{
    std::size_t at = 0;
    while (at < wait.size() && (wait[at] == ' ' || wait[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < wait.size() && (wait[at] == '+' || wait[at] == '-'))
        negative = wait[at++] == '-';
    if (at == wait.size())
        return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    std::int64_t value = 0;
    for (; at < wait.size(); ++at) {
        const char c = wait[at];
        if (!IsAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > kMax)
            return std::nullopt; // beyond any wait a timer can run
    }
    if (negative || value == 0)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace quorell
