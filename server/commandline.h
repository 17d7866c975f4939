#pragma once

#include "server/options.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorell {

// What quorell-service's arguments ask for.
struct CommandLine {
    enum class Outcome { Serve, Help, Wrong };
    Outcome outcome = Outcome::Serve;
    std::string message; // the help text, or what is wrong with the arguments
    bool log = false; // --log: say why each connection that failed ended
};

// Reads quorell-service's arguments (without the program's name) into options, from one table
// of options that also makes the help text.
CommandLine ParseCommandLine(
    const std::vector<std::string_view> &arguments, ServiceOptions &options);

// The synopsis and every option, as --help prints them.
std::string Usage();

} // namespace quorell
