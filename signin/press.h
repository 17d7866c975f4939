#pragma once

#include "base/settings.h"
#include "signin/reply.h"
#include "systools/runner.h"

#include <functional>
#include <string>
#include <string_view>

// A press of Proceed without a window: the eight stages in their order, and where a press
// stops. Whoever runs it (the main window, a test) shows what it decides.
namespace quorell {

// What a press asks of whoever runs it; each hook may be left empty.
struct PressHooks {
    // Stage 1 has trimmed the code: the code box shows it from now on, whatever follows.
    std::function<void(const std::string &signincode)> showCode;
    // The press waits for the system's tools (stages 3 to 5) and for curl (stage 7) between
    // waitBegins and waitEnds (which also comes when an error ends the press); meanwhile
    // whileWaiting is called about every 20 ms.
    std::function<void()> waitBegins;
    std::function<void()> waitEnds;
    std::function<void()> whileWaiting;
    // Each stage as it ends, with what came of it in words: lengths and outcomes, never a
    // secret or a byte the server sent. And each program the press ran.
    std::function<void(const char *stage, const std::string &outcome)> stage;
    RunObserver ran;
};

// Where a press stopped.
enum class PressStop {
    None, // every stage ran: the reply is to be shown
    BadCode, // stage 1: the code holds no hyphen
    NoIdentityTool, // stage 2: the identity tool is missing
    NoUniqueId, // stage 4: the identity tool printed nothing
    NoReply, // stage 7: the reply is blank, or there is none
};

struct PressOutcome {
    PressStop stop = PressStop::None;
    std::string_view message; // the stop's message to show; empty when none
    bool closesWindow = false; // the stops of stages 2 and 4 close the main window
    std::string reply; // when no stage stopped: the reply as it came, untrimmed
    Reply parsed; // and as it divides into a wait and a message
};

// Runs the stages of a press of Proceed with the typed code. Stage 3 throws
// std::runtime_error ("Unable to open file ...") when the identity tool's file cannot be
// opened: that ends the press through the error report. The clock is read only once every
// tool has finished, and the profiler runs only after a UUID was found.
PressOutcome Press(std::string_view typedCode, const Settings &settings,
    const std::string &masterpwd, const std::string &appkey, const PressHooks &hooks = {});

} // namespace quorell
