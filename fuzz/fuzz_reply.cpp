// The server's reply is whatever came back over the network.
#include "signin/reply.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The decimal a wait text stands for, worked out apart from the code under test: blanks and
// tabs, an optional "+", then digits to the end, leading zeros dropped. Empty when the text has
// another form (a "-" sign included: no negative wait gives a cool-down).
std::optional<std::string> Digits(std::string_view wait)
{
    const std::size_t first = wait.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    wait.remove_prefix(first);
    if (wait.front() == '+')
        wait.remove_prefix(1);
    if (wait.empty() || wait.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::size_t significant = wait.find_first_not_of('0');
    return std::string(significant == std::string_view::npos ? "" : wait.substr(significant));
}

// The largest wait a client may hold, as the build's default.
constexpr std::chrono::milliseconds kCap = std::chrono::seconds(600);

// Whether a digit string without leading zeros stands for more than the cap.
bool PastTheCap(const std::string &digits)
{
    const std::string cap = std::to_string(kCap.count());
    return digits.size() > cap.size() || (digits.size() == cap.size() && digits > cap);
}

void CheckCooldown(std::string_view wait)
{
    const std::optional<std::chrono::milliseconds> cooldown
        = quorell::CooldownMilliseconds(wait, kCap);
    const std::optional<std::string> digits = Digits(wait);
    // Any positive decimal gives a cool-down, however many digits it has.
    const bool expected = digits && !digits->empty();
    if (cooldown.has_value() != expected)
        __builtin_trap();
    if (!cooldown)
        return;
    const std::string held = PastTheCap(*digits) ? std::to_string(kCap.count()) : *digits;
    if (cooldown->count() < 1 || std::to_string(cooldown->count()) != held)
        __builtin_trap();
    // What a log says of it holds nothing of the server's bytes but digits.
    const std::string described = quorell::DescribeWait(wait);
    if (described.find_first_not_of("0123456789 -msorelabytnuh()") != std::string::npos)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view reply(reinterpret_cast<const char *>(data), size);
    const quorell::Reply parsed = quorell::ParseReply(reply);

    const bool hasBar = reply.find('|') != std::string_view::npos;
    if (parsed.hasWait != hasBar)
        __builtin_trap();
    if (parsed.hasWait) {
        const std::string head = parsed.wait + "|" + parsed.message;
        if (reply.substr(0, head.size()) != head)
            __builtin_trap();
        // The wait is everything before the first bar, the message everything up to the next.
        if (parsed.wait.find('|') != std::string::npos
            || parsed.message.find('|') != std::string::npos
            || (head.size() < reply.size() && reply[head.size()] != '|'))
            __builtin_trap();
        CheckCooldown(parsed.wait);
    } else if (!parsed.wait.empty() || !parsed.message.empty()) {
        __builtin_trap();
    }

    // The reply as a whole is also a wait text, which reaches every byte the conversion can see.
    CheckCooldown(reply);
    return 0;
}
