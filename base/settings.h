#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "clock.h"

namespace quorell {

// Every value a build fixes (cmake/QuorellSettings.cmake), once: X(kind, name). A Text is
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
    X(Seconds, maxWait) /* the longest cool-down a reply can impose */                             \
    X(Text, version)                                                                               \
    X(Text, systemFolder) /* where the system package puts the programs; empty: none */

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
    std::string storeDirectory; // where ovx-qrl.pwd lives (StoreDirectoryFor)
    std::function<ClockReading()> clock = ReadLocalClock;

    // executableDirectory: absolute directory of the running executable. Throws
    // std::runtime_error when the store has no folder (StoreDirectoryFor).
    static Settings From(const DeployValues &values, std::string_view executableDirectory);
};

// getenv, or a stand-in for it.
using Environment = std::function<const char *(const char *)>;

// The user's data folder as the XDG base directory rules name it: XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share. Throws std::runtime_error when HOME is not absolute
// either: no other folder is the user's.
std::string UserDataDirectory(const Environment &environment);

// Where the store lives: beside the executable, as a per-user or portable install keeps it; for
// the programs of the system package (executableDirectory is systemFolder), which no user may
// write, in the user's own data folder, so that each user keeps a store of their own.
std::string StoreDirectoryFor(std::string_view executableDirectory, std::string_view systemFolder,
    const Environment &environment);

// The application key: the 17 characters that begin at the 10th of the 62-character text.
std::string AppKeyFrom(std::string_view appKeyText);

// An absolute path stays as it is; a relative one is taken inside directory.
std::string ResolveAgainst(std::string_view path, std::string_view directory);

} // namespace quorell
