/*
 * Reads the service's arguments and writes its help text, both from the table kOptions.
 * ParseCommandLine looks each argument up with Find, fetches a value if the entry names one, and
 * calls the entry's take function, which stores the setting or returns a complaint. The first
 * complaint ends the parse through Wrong. Usage walks the same table twice, for the synopsis and
 * then for the list of options, so a new entry shows up in both.
 */
#include "server/commandline.h"

#include <charconv>
#include <cstddef>
#include <optional>

namespace quorell {
namespace {

constexpr std::string_view kProgram = "quorell-service";
// The synopsis wraps before this column; the help of an option starts at the second.
constexpr std::size_t kSynopsisWidth = 90;
constexpr std::size_t kHelpColumn = 21;

// The whole text must be one decimal number within the bounds, both included. from_chars skips no
// spaces and takes no plus sign, reports overflow as an error, and stops at the first character
// that does not fit, hence the check on end: "80x" stops at the x and is refused. The result is
// optional so that 0 stays a valid answer, as --port needs.
std::optional<long long> Number(std::string_view text, long long lowest, long long highest)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc {} || end != text.data() + text.size() || value < lowest
        || value > highest)
        return std::nullopt;
    return value;
}

// One row of the table. The functions are lambdas without captures, which convert to plain
// pointers, so they reach the settings only through their parameters.
struct Option {
    std::string_view name;
    std::string_view value; // what the value is, as the help names it; empty for a flag
    bool required;
    std::string_view help; // lines of the help text, joined by "\n"
    // Takes the value (none for a flag); empty, or what is wrong with it.
    std::string (*take)(std::string_view value, ServiceOptions &options, CommandLine &line);
};

// The order here is the order of the help. The required flag only decides the brackets in the
// synopsis; that an option was really given is checked by name at the end of ParseCommandLine, so
// a new required option needs a check there too.
constexpr Option kOptions[] = {
    { "--cert", "FILE", true, "PEM certificate (chain) of the service",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            options.certFile = value;
            return std::string();
        } },
    { "--key", "FILE", true, "PEM private key of the certificate",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            options.keyFile = value;
            return std::string();
        } },
    { "--port", "N", false, "port to listen on, 0 for any free port (default 8443)",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            const auto port = Number(value, 0, 65535);
            if (!port)
                return std::string("--port takes a number from 0 to 65535");
            options.port = static_cast<int>(*port);
            return std::string();
        } },
    { "--bind", "ADDR", false, "address to listen on (default 127.0.0.1)",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            options.bindAddress = value;
            return std::string();
        } },
    { "--help-host", "HOST[:PORT]", false, "requests for this Host get the help page at /",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            options.helpHost = value;
            return std::string();
        } },
    { "--wait-ms", "N", false,
        "cool-down the client is asked to keep after a sign-in (default 3000)",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            const auto wait = Number(value, 0, 2147483647);
            if (!wait)
                return std::string("--wait-ms takes a number of milliseconds from 0 to 2147483647");
            options.signedInWait = std::chrono::milliseconds(*wait);
            return std::string();
        } },
    { "--hsts-max-age", "S", false,
        "Strict-Transport-Security max-age in seconds (default 31536000;\n"
        "0 for a service on localhost, which browsers would otherwise\n"
        "pin to HTTPS on every port)",
        [](std::string_view value, ServiceOptions &options, CommandLine &) {
            const auto age = Number(value, 0, 2147483647);
            if (!age)
                return std::string("--hsts-max-age takes a number of seconds from 0 to 2147483647");
            options.hstsMaxAge = std::chrono::seconds(*age);
            return std::string();
        } },
    { "--log", "", false,
        "say on standard error why each connection that fails ended, and\n"
        "each one refused or closed to make room",
        [](std::string_view, ServiceOptions &, CommandLine &line) {
            line.log = true;
            return std::string();
        } },
    { "--help", "", false, "this text (also -h)",
        [](std::string_view, ServiceOptions &, CommandLine &line) {
            line.outcome = CommandLine::Outcome::Help;
            line.message = Usage();
            return std::string();
        } },
};

// Names must match in full: "--port=80" is unknown, since a value is always an argument of its
// own. The pointer leads into the static table and stays valid.
const Option *Find(std::string_view name)
{
    if (name == "-h")
        name = "--help";
    for (const Option &option : kOptions) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

// Builds a fresh result, so a --log read earlier is not carried over. Settings already stored in
// the options stay as they are.
CommandLine Wrong(std::string message)
{
    return { CommandLine::Outcome::Wrong, std::move(message), false };
}

} // namespace

std::string Usage()
{
    // The synopsis: the required options as they stand, the rest in brackets, wrapped.
    const std::string opening = "usage: " + std::string(kProgram);
    // usage gathers the whole text, while line holds just the current row, to measure its width.
    std::string usage = opening, line = opening;
    for (const Option &option : kOptions) {
        if (option.name == "--help")
            continue;
        std::string item(option.name);
        if (!option.value.empty())
            item += " " + std::string(option.value);
        if (!option.required)
            item = "[" + item + "]";
        // The 1 is the space before the item. After [--bind ADDR] the row is 70 characters long,
        // and [--help-host HOST[:PORT]] would make it 70 + 1 + 25 = 96, over 90, so it starts a
        // new row, indented by the 22 characters of the opening.
        if (line.size() + 1 + item.size() > kSynopsisWidth) {
            usage += "\n" + std::string(opening.size(), ' ');
            line = std::string(opening.size(), ' ');
        }
        usage += " " + item;
        line += " " + item;
    }
    usage += "\n\n";
    for (const Option &option : kOptions) {
        // At least one space must part the name from its help. "  --cert FILE" has 13 characters
        // and gets 8 spaces to reach column 21; "  --help-host HOST[:PORT]" has 25, so its help
        // moves down a line.
        std::string named = "  " + std::string(option.name);
        if (!option.value.empty())
            named += " " + std::string(option.value);
        // A name too long for its column has its help on the lines below.
        if (named.size() + 1 > kHelpColumn)
            named += "\n" + std::string(kHelpColumn, ' ');
        else
            named += std::string(kHelpColumn - named.size(), ' ');
        std::string help(option.help);
        // Indents the further lines of a help text. The search resumes past the spaces just
        // inserted: for --hsts-max-age the first newline is at 63, the spaces go in at 64, and the
        // search goes on from 85, where the next line's text begins.
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1 + kHelpColumn))
            help.insert(at + 1, std::string(kHelpColumn, ' '));
        usage += named + help + "\n";
    }
    return usage;
}

CommandLine ParseCommandLine(
    const std::vector<std::string_view> &arguments, ServiceOptions &options)
{
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Option *option = Find(arguments[i]);
        if (option == nullptr)
            return Wrong("unknown option " + std::string(arguments[i]) + "\n" + Usage());
        std::string_view value;
        if (!option->value.empty()) {
            if (i + 1 >= arguments.size())
                return Wrong(std::string(option->name) + " needs a value");
            // The next argument is taken whatever it looks like, so "--cert --key" makes "--key"
            // the certificate's file name. Moving i on keeps the value from being read as an
            // option.
            value = arguments[++i];
        }
        if (std::string wrong = option->take(value, options, line); !wrong.empty())
            return Wrong(std::move(wrong));
        // Returns before the check for required options, so --help works alone. Arguments after it
        // are not read, but a mistake before it is reported instead.
        if (line.outcome == CommandLine::Outcome::Help)
            return line;
    }
    // Tests the stored settings, not which options were seen, so an empty value counts as missing.
    if (options.certFile.empty() || options.keyFile.empty())
        return Wrong("--cert and --key are required\n" + Usage());
    return line;
}

} // namespace quorell
