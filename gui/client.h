#pragma once

#include "base/settings.h"

#include <functional>
#include <optional>
#include <string>

namespace quorell {

// The platform plugin the client asks Qt for, given its environment (getenv's answers):
// on a Wayland session with an X server at hand (XWayland, DISPLAY set), X11 first, since a
// Wayland client can neither place its windows nor keep them on top; nothing (Qt's own
// choice) otherwise, and always when the user set QT_QPA_PLATFORM.
std::string PlatformToRequest(const std::function<const char *(const char *)> &environment);

// Why the client cannot show its windows, judged from its environment before Qt tries: on
// Linux, no display named at all and no platform chosen. Empty when there may be one.
std::string MissingDisplay(const std::function<const char *(const char *)> &environment);

// The session bus address the client sets for itself and its children, given its environment:
// "disabled:" when none is named and there is no user bus at $XDG_RUNTIME_DIR/bus, so that
// libdbus does not start a bus (dbus-launch's autolaunch) for Qt's accessibility bridge, one
// that would outlive the client; nothing when there is a bus, which screen readers use.
std::string SessionBusToRequest(const std::function<const char *(const char *)> &environment);

// What --version and --help print (argv[1]), before anything needs a display: the version,
// and the usage with where the store is. Nothing for any other command line, which Qt reads.
std::optional<std::string> AnswerCommandLine(
    int argc, char **argv, const DeployValues &values, const Environment &environment);

// Why no press could work, naming the Debian package to install: curl missing from PATH.
// Empty when nothing is missing.
std::string MissingProgramsLine();

// Creates the main window (which runs the start-up gate), shows it and runs the event loop.
// Returns the process's exit code, which is always 0.
int RunClient(const Settings &settings);

// The client as it runs for its users: a build's values, with the store and relative tool
// paths in the folder of the running executable. When that folder cannot be found the start
// ends through the error report. Returns the exit code, always 0.
int StartClient(const DeployValues &values);

// The whole of main(): the process made non-dumpable, --help and --version answered, the
// application object, the wait cursor, the client with the values its executable was built
// with. ready runs once the application object exists, for tests that drive the client's
// windows. Without a display, or without Qt's platform plugin, it says so in one line on
// standard error and returns 1; without curl it says so there and in a message box, and starts.
int ClientMain(
    int &argc, char **argv, const DeployValues &values, const std::function<void()> &ready = {});

} // namespace quorell
