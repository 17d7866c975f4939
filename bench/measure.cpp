#include "bench/measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace quorell::bench {
namespace {

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void ClosePipe(int ends[2])
{
    for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0)
            ::close(ends[i]);
        ends[i] = -1;
    }
}

// Starts path with the given descriptors as its standard input and output (and error, when
// given; otherwise it shares the bench's).
pid_t Spawn(const std::string &path, const std::vector<std::string> &arguments, int input,
    int output, int error = -1)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    if (error >= 0)
        posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
    pid_t pid = -1;
    const int failure = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        errno = failure;
        Fail("cannot start " + path);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

} // namespace

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintHeader()
{
    std::printf(
        "%-44s %12s %12s %7s %8s  %s\n", "figure", "client", "floor", "ratio", "target", "result");
    std::fflush(stdout);
}

void PrintFigure(const Figure &figure)
{
    const auto value = [&](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f %s", v, figure.unit.c_str());
        return std::string(text);
    };
    if (figure.HasFloor()) {
        std::printf("%-44s %12s %12s %7.3f  %s %4.2f  %s\n", figure.name.c_str(),
            value(figure.client).c_str(), value(figure.floor).c_str(), figure.Ratio(),
            figure.higherIsBetter ? ">=" : "<=", figure.target, figure.Passed() ? "PASS" : "MISS");
    } else {
        std::printf("%-44s %12s %12s %7s  <= %s  %s\n", figure.name.c_str(),
            value(figure.client).c_str(), "-", "-", value(figure.target).c_str(),
            figure.Passed() ? "PASS" : "MISS");
    }
    std::fflush(stdout);
}

std::pair<Sample, Sample> Alternate(int warmups, int runs, const std::function<Sample()> &client,
    const std::function<Sample()> &floor)
{
    std::vector<Sample> clientRuns, floorRuns;
    for (int i = 0; i < warmups + runs; ++i) {
        Sample c = client();
        Sample f = floor();
        if (i >= warmups) {
            clientRuns.push_back(std::move(c));
            floorRuns.push_back(std::move(f));
        }
    }
    const auto medians = [](const std::vector<Sample> &samples) {
        Sample result;
        for (std::size_t reading = 0; !samples.empty() && reading < samples.front().size();
             ++reading) {
            std::vector<double> values;
            for (const Sample &sample : samples)
                values.push_back(sample.at(reading));
            result.push_back(Median(std::move(values)));
        }
        return result;
    };
    return { medians(clientRuns), medians(floorRuns) };
}

std::string HelperPath(const std::string &name)
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

ProcessRun RunMeasured(const std::string &path, const std::vector<std::string> &arguments)
{
    int out[2] = { -1, -1 };
    if (::pipe2(out, O_CLOEXEC) != 0)
        Fail("pipe");
    ProcessRun run;
    const std::int64_t start = Now();
    pid_t pid = -1;
    try {
        pid = Spawn(path, arguments, -1, out[1], out[1]);
    } catch (...) {
        ClosePipe(out);
        throw;
    }
    ::close(out[1]);
    out[1] = -1;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0)
            run.output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ClosePipe(out);
    const int status = Wait(pid);
    run.wallMs = Milliseconds(Now() - start);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

LineChild::LineChild(const std::string &path, const std::vector<std::string> &arguments)
{
    int in[2] = { -1, -1 };
    int out[2] = { -1, -1 };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ClosePipe(in);
        Fail("pipe");
    }
    try {
        pid_ = Spawn(path, arguments, in[0], out[1]);
    } catch (...) {
        ClosePipe(in);
        ClosePipe(out);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
}

LineChild::~LineChild()
{
    ::close(toChild_); // its end of input: the child leaves
    ::close(fromChild_);
    Wait(pid_);
}

std::string LineChild::Ask(const std::string &line)
{
    const std::string message = line + '\n';
    std::size_t written = 0;
    while (written < message.size()) {
        const ssize_t put = ::write(toChild_, message.data() + written, message.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            Fail("cannot write to a helper");
        written += static_cast<std::size_t>(put);
    }
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return answer;
        }
        char buffer[4096];
        const ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("a helper ended without answering");
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace quorell::bench
