#pragma once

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

// The cool-down for a wait text: optional spaces and tabs, an optional sign, then decimal
// digits to the very end. Only 1 to 2147483647 ms give a cool-down; anything else (0, a
// negative or too large number, any other text) gives none, so a wait can never lock the
// window.
std::optional<int> CooldownMilliseconds(std::string_view wait);

} // namespace quorell
