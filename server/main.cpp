// quorell-service: the reference sign-in service, for trying the client against a real server.

#include "base/settings.h"
#include "server/service.h"

#include <quorell/buildsettings.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

constexpr std::string_view kUsage
    = "usage: quorell-service --cert FILE --key FILE [--port N] [--bind ADDR]\n"
      "                       [--help-host HOST[:PORT]] [--wait-ms N] [--hsts-max-age S] [--log]\n"
      "\n"
      "  --cert FILE        PEM certificate (chain) of the service\n"
      "  --key FILE         PEM private key of the certificate\n"
      "  --port N           port to listen on, 0 for any free port (default 8443)\n"
      "  --bind ADDR        address to listen on (default 127.0.0.1)\n"
      "  --help-host HOST[:PORT]\n"
      "                     requests for this Host get the help page at /\n"
      "  --wait-ms N        cool-down the client is asked to keep after a sign-in (default "
      "3000)\n"
      "  --hsts-max-age S   Strict-Transport-Security max-age in seconds (default 31536000;\n"
      "                     0 for a service on localhost, which browsers would otherwise\n"
      "                     pin to HTTPS on every port)\n"
      "  --log              say on standard error why each connection that fails ended, and\n"
      "                     each one refused or closed to make room\n";

std::optional<long long> Number(std::string_view text, long long lowest, long long highest)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc {} || end != text.data() + text.size() || value < lowest
        || value > highest)
        return std::nullopt;
    return value;
}

int Fail(const std::string &message)
{
    std::cerr << "quorell-service: " << message << "\n";
    return 2;
}

// Every open connection takes a file descriptor: take the whole allowance the system grants.
void RaiseOpenFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The address a person opens: "localhost" for a loopback or wildcard bind (the certificate
// names it, and the help host is told apart by name), else the bound address itself.
std::string PageAddress(const std::string &bind, int port)
{
    const bool local = bind == "127.0.0.1" || bind == "::1" || bind == "0.0.0.0" || bind == "::"
        || bind.rfind("127.", 0) == 0;
    const bool ipv6 = !local && bind.find(':') != std::string::npos;
    const std::string host = local ? "localhost" : ipv6 ? "[" + bind + "]" : bind;
    return "https://" + host + ":" + std::to_string(port) + "/";
}

} // namespace

int main(int argc, char *argv[])
{
    quorell::ServiceOptions options;
    options.appkey = quorell::AppKeyFrom(quorell::build::kAppKeyText);
    options.log = [](const std::string &line) { std::cerr << line << std::endl; };

    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "-h" || option == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (option == "--log") {
            options.connectionLog = [](const std::string &line) { std::cerr << line << std::endl; };
            continue;
        }
        const bool known = option == "--cert" || option == "--key" || option == "--bind"
            || option == "--help-host" || option == "--port" || option == "--wait-ms"
            || option == "--hsts-max-age";
        if (!known)
            return Fail("unknown option " + std::string(option) + "\n" + std::string(kUsage));
        if (i + 1 >= argc)
            return Fail(std::string(option) + " needs a value");
        const std::string value = argv[++i];
        if (option == "--cert") {
            options.certFile = value;
        } else if (option == "--key") {
            options.keyFile = value;
        } else if (option == "--bind") {
            options.bindAddress = value;
        } else if (option == "--help-host") {
            options.helpHost = value;
        } else if (option == "--port") {
            const auto port = Number(value, 0, 65535);
            if (!port)
                return Fail("--port takes a number from 0 to 65535");
            options.port = static_cast<int>(*port);
        } else if (option == "--wait-ms") {
            const auto wait = Number(value, 0, 2147483647);
            if (!wait)
                return Fail("--wait-ms takes a number of milliseconds from 0 to 2147483647");
            options.signedInWait = std::chrono::milliseconds(*wait);
        } else { // --hsts-max-age
            const auto age = Number(value, 0, 2147483647);
            if (!age)
                return Fail("--hsts-max-age takes a number of seconds from 0 to 2147483647");
            options.hstsMaxAge = std::chrono::seconds(*age);
        }
    }
    if (options.certFile.empty() || options.keyFile.empty())
        return Fail("--cert and --key are required\n" + std::string(kUsage));
    // At once, and before the stop signals are blocked: a FIFO or a device in their place
    // would otherwise hold the start, and only SIGKILL would end it.
    for (const auto &[file, what] :
        { std::pair { &options.certFile, "--cert" }, std::pair { &options.keyFile, "--key" } }) {
        struct stat info;
        if (::stat(file->c_str(), &info) != 0)
            return Fail(std::string(what) + " " + *file + ": " + std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            return Fail(std::string(what) + " " + *file + " is not a regular file");
    }

    // Block the stop signals just before the service starts its threads, so that all of them
    // inherit the mask and only sigwait below receives them; nothing from here on waits on a
    // file. A shell starts background jobs with SIGINT ignored, and an ignored signal never
    // reaches sigwait: take the default back while blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    RaiseOpenFileLimit();
    quorell::SignInService service(options);
    if (!service.Start())
        return Fail(service.Error());

    std::cout << "Sign-in page: " << PageAddress(options.bindAddress, service.Port()) << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "Stopping." << std::endl;
    service.Stop();
    return 0;
}
