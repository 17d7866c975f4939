#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "clock.h"

namespace quorell {

// Every value a deployment fixes (cmake/QuorellSettings.cmake), once: X(kind, name). A Text is
// held as it is; a Tool is a path, relative ones resolved against the executable's folder so
// that the build tree and an unpacked archive both find the helpers beside the client; a
// Seconds is a bound in whole seconds, held as milliseconds.
#define QUORELL_DEPLOY_VALUES(X)                                                                   \
    X(Text, registrationHost) /* host[:port] of the sign-in service */                             \
    X(Text, helpHost)                                                                              \
    X(Text, website)                                                                               \
    X(Text, contactEmail)                                                                          \
    X(Text, footerLine1)                                                                           \
    X(Text, footerLine2)                                                                           \
    X(Text, appKeyText)                                                                            \
    X(Text, passwordKey)                                                                           \
    X(Tool, identityTool)                                                                          \
    X(Tool, profilerTool)                                                                          \
    X(Seconds, curlTimeout) /* one whole curl run */                                               \
    X(Seconds, toolTimeout) /* each run of the identity tool or profiler */                        \
    X(Seconds, maxWait) /* the longest cool-down a reply can impose */

// A deployment's values as a build fixes them: the executable gets them from the generated
// header it was compiled with (quorell/buildsettings.h), and hands them over.
struct DeployValues {
    using Text = std::string_view;
    using Tool = std::string_view;
    using Seconds = int;
#define QUORELL_DEPLOY_FIELD(kind, name) kind name {};
    QUORELL_DEPLOY_VALUES(QUORELL_DEPLOY_FIELD)
#undef QUORELL_DEPLOY_FIELD
};

// The deployment values the client runs with. The client itself always uses its build's
// values (From); tests hand in others (tool fixtures, a test server, a temporary store
// directory, a fixed clock).
struct Settings {
    using Text = std::string;
    using Tool = std::string; // absolute
    using Seconds = std::chrono::milliseconds;
#define QUORELL_DEPLOY_FIELD(kind, name) kind name {};
    QUORELL_DEPLOY_VALUES(QUORELL_DEPLOY_FIELD)
#undef QUORELL_DEPLOY_FIELD
    std::string storeDirectory; // where ovx-qrl.pwd lives: the executable's directory
    std::function<ClockReading()> clock = ReadLocalClock;

    // executableDirectory: absolute directory of the running executable.
    static Settings From(const DeployValues &values, std::string_view executableDirectory);
};

// The application key: the 17 characters that begin at the 10th of the 62-character text.
std::string AppKeyFrom(std::string_view appKeyText);

// An absolute path stays as it is; a relative one is taken inside directory.
std::string ResolveAgainst(std::string_view path, std::string_view directory);

} // namespace quorell
