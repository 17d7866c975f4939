// quorell-service: the reference sign-in service, for trying the client against a real server.

#include "base/settings.h"
#include "server/commandline.h"
#include "server/service.h"

#include <quorell/buildsettings.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A line from any of the serving threads, written whole with one write under one lock, so that
// no two lines of the log ever run together.
void WriteLine(const std::string &line)
{
    static std::mutex mutex;
    const std::string whole = line + "\n";
    const std::lock_guard lock(mutex);
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t wrote = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (wrote < 0 && errno != EINTR)
            return;
        done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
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
    options.log = WriteLine;

    const quorell::CommandLine line
        = quorell::ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc), options);
    if (line.outcome == quorell::CommandLine::Outcome::Help) {
        std::cout << line.message;
        return 0;
    }
    if (line.outcome == quorell::CommandLine::Outcome::Wrong)
        return Fail(line.message);
    if (line.log)
        options.connectionLog = WriteLine;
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
    // SIGHUP (the terminal gone) stops it as the others do.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&stopSignals, stop);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
        std::signal(stop, SIG_DFL);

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
