/*
 * Compares the client's file checksum and command runner with the least code that does the same
 * work, called the floor here. Each pair is first checked for a correct result, then timed in
 * batches through Alternate, so that a fast but wrong answer cannot pass as a good figure. The
 * runner's memory use is measured separately, in a helper process, because this one's own peak
 * would already include earlier work.
 */
#include "bench/figures.h"

#include "signin/fingerprint.h"
#include "systools/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; the spawned command gets this process's
// environment through it.
extern char **environ;

namespace quorell::bench {
namespace {

constexpr int kWarmups = 3;
constexpr int kRuns = 31;
constexpr std::size_t kFileBytes = 1024 * 1024;
constexpr int kCrcCallsPerRun = 20;
constexpr int kCapturesPerRun = 10;
// Text, because it is passed to head as an argument. The number 4096 that RunnerFigures compares
// sizes with has to change along with it.
constexpr char kSmallCapture[] = "4096";
constexpr char kLargeCapture[] = "100000000";

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what);
}

// A 1 MiB file of random bytes in /tmp, read once so that it sits in the page cache.
class CachedFile {
public:
    CachedFile()
    {
        // A writable array, since mkstemp replaces the six X's in place with the name it chose.
        char name[] = "/tmp/quorell-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            Fail("crc: cannot make a file in /tmp");
        path = name;
        std::string content(kFileBytes, '\0');
        // The fixed seed gives the same bytes in every run, so runs stay comparable.
        std::mt19937 random(7);
        for (char &c : content)
            c = static_cast<char>(random());
        const bool written
            = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written)
            Fail("crc: cannot write " + path);
    }
    ~CachedFile() { ::unlink(path.c_str()); }
    // A copy would unlink the same path a second time, and the first to go would take the file
    // from the other.
    CachedFile(const CachedFile &) = delete;
    CachedFile &operator=(const CachedFile &) = delete;

    std::string path;
};

// The floor: the whole file in one read into a buffer that is already there, one crc32 call.
uLong ReadWholeCrc(const std::string &path, std::string &buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("crc: cannot open " + path);
    std::size_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (got > 0)
            size += static_cast<std::size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    // The inner call, with a null buffer, returns zlib's starting value for a checksum.
    return ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(buffer.data()),
        static_cast<uInt>(size));
}

// The floor: one pipe for standard output, posix_spawn, read to the end, waitpid.
std::string BareCapture(const std::string &path, const std::vector<std::string> &arguments)
{
    int out[2];
    // Close-on-exec keeps both original ends out of the command; the copy that adddup2 makes on
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        Fail("runner: pipe");
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid;
    const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, and pid holds nothing usable after a failure.
    if (error != 0) {
        ::close(out[0]);
        Fail("runner: cannot start " + path);
    }
    std::string output;
    char buffer[64 * 1024];
    // The parent's write end must be closed by now: while it was open, read would block at the end
    // of the output instead of returning 0.
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0)
            output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(out[0]);
    // Only after the pipe is drained: a command with more output than the pipe holds would block
    // on writing while this waited for its exit. The wait also reaps the child.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    return output;
}

} // namespace

std::vector<Figure> CrcFigures()
{
    const CachedFile file;
    // One byte more than the file, so the read that returns 0 has met the end of the file and not
    // a full buffer.
    std::string buffer(kFileBytes + 1, '\0');
    const std::uint32_t expected = FileCRC32(file.path);
    if (ReadWholeCrc(file.path, buffer) != expected)
        Fail("crc: the two ways disagree");

    // Times 20 calls together and returns the mean, so that the cost of reading the clock hardly
    // weighs on one call.
    const auto batch = [](const std::function<void()> &call) -> Sample {
        const std::int64_t start = Now();
        for (int i = 0; i < kCrcCallsPerRun; ++i)
            call();
        return { Milliseconds(Now() - start) / kCrcCallsPerRun };
    };
    // Volatile, so that the compiler has to store each result and cannot drop the calls as unused.
    volatile std::uint32_t sink = 0;
    const auto [client, floor] = Alternate(
        kWarmups, kRuns, [&] { return batch([&] { sink = FileCRC32(file.path); }); },
        [&] {
            return batch(
                [&] { sink = static_cast<std::uint32_t>(ReadWholeCrc(file.path, buffer)); });
        });
    return { { "3. FileCRC32 of 1 MiB (page cache)", "ms", client[0], floor[0], 1.50 } };
}

std::vector<Figure> RunnerFigures()
{
    const std::string head = FindProgram("head");
    if (head.empty())
        Fail("runner: no head in PATH");
    const std::vector<std::string> arguments = { "-c", kSmallCapture, "/dev/zero" };
    if (RunCommand(head, arguments).size() != 4096 || BareCapture(head, arguments).size() != 4096)
        Fail("runner: head did not give 4096 bytes");

    const auto batch = [&](auto capture) {
        // capture is copied because batch's parameter is gone once batch returns; head and
        // arguments are only referenced, as they live until the end of RunnerFigures.
        return [&, capture]() -> Sample {
            const std::int64_t start = Now();
            for (int i = 0; i < kCapturesPerRun; ++i) {
                if (capture(head, arguments).size() != 4096)
                    Fail("runner: a capture came back short");
            }
            return { Milliseconds(Now() - start) / kCapturesPerRun };
        };
    };
    const auto [client, floor] = Alternate(kWarmups, kRuns,
        batch([](const std::string &p, const std::vector<std::string> &a) {
            return RunCommand(p, a);
        }),
        batch(BareCapture));

    // The peak memory of a large capture, in a process that does nothing else; the floor is
    // the output itself.
    std::vector<double> peaks;
    double outputMiB = 0;
    for (int i = 0; i < 3; ++i) {
        const ProcessRun run = RunMeasured(HelperPath("quorell-bench-capture"), { kLargeCapture });
        std::istringstream fields(run.output);
        double bytes = 0, beforeKb = 0, peakKb = 0;
        // The helper prints the bytes captured, the resident KiB before and the peak KiB. A byte
        // count other than 100,000,000 means the capture was cut short, and its peak would look
        // too good.
        if (!run.ok || !(fields >> bytes >> beforeKb >> peakKb)
            || bytes != std::atof(kLargeCapture))
            Fail("runner: the large capture failed: " + run.output);
        // 100,000,000 bytes are about 95.4 MiB, the least that holding the output can take.
        outputMiB = bytes / (1024 * 1024);
        // Only the growth counts: 4096 KiB before and a peak of 106,496 KiB give 100 MiB.
        peaks.push_back((peakKb - beforeKb) / 1024);
    }
    return {
        { "4. runner: capture 4 KiB from head", "ms", client[0], floor[0], 1.15 },
        { "4. runner: capture 100 MB, peak memory", "MiB", Median(peaks), outputMiB, 1.50 },
    };
}

} // namespace quorell::bench
