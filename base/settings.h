#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "clock.h"

namespace quorell {

// A deployment's values as a build fixes them (cmake/buildsettings.h.in): the executable
// gets them from the generated header it was compiled with, and hands them over.
struct DeployValues {
    std::string_view registrationHost;
    std::string_view helpHost;
    std::string_view website;
    std::string_view contactEmail;
    std::string_view footerLine1;
    std::string_view footerLine2;
    std::string_view appKeyText;
    std::string_view passwordKey;
    std::string_view identityTool;
    std::string_view profilerTool;
    int curlTimeoutSeconds = 0;
    int toolTimeoutSeconds = 0;
    int maxWaitSeconds = 0;
};

// The deployment values the client runs with. The client itself always uses its build's
// values (From); tests hand in others (tool fixtures, a test server, a temporary store
// directory, a fixed clock).
struct Settings {
    std::string registrationHost;
    std::string helpHost;
    std::string website;
    std::string contactEmail;
    std::string footerLine1;
    std::string footerLine2;
    std::string appKeyText;
    std::string passwordKey;
    std::string identityTool; // absolute
    std::string profilerTool; // absolute
    std::chrono::milliseconds curlTimeout { 0 };
    std::chrono::milliseconds toolTimeout { 0 }; // each run of the identity tool or profiler
    std::chrono::milliseconds maxWait { 0 }; // the longest cool-down a reply can impose
    std::string storeDirectory; // where ovx-qrl.pwd lives: the executable's directory
    std::function<ClockReading()> clock = ReadLocalClock;

    // executableDirectory: absolute directory of the running executable; relative tool
    // settings are resolved against it so that the build tree and an unpacked archive both
    // find the helpers beside the client.
    static Settings From(const DeployValues &values, std::string_view executableDirectory);
};

// The application key: the 17 characters that begin at the 10th of the 62-character text.
std::string AppKeyFrom(std::string_view appKeyText);

// An absolute path stays as it is; a relative one is taken inside directory.
std::string ResolveAgainst(std::string_view path, std::string_view directory);

} // namespace quorell
