#pragma once

#include <string>
#include <string_view>

namespace quorell {

inline constexpr std::string_view kBadCodeMessage
    = "Code does not look correct. Make sure the code is meant for the Orvantis' Quorell (OVX-QRL)";

struct CodeIntake {
    std::string signincode; // the trimmed code; the code box shows it afterwards
    std::string codeprefix; // the part before the first hyphen, ASCII upper-cased
    bool accepted = false; // false when the code holds no hyphen
};

CodeIntake IntakeCode(std::string_view typed);

} // namespace quorell
