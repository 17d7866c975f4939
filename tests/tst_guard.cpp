// How each run is contained, whatever befalls the client: in the runs' PID namespace where the
// system allows, in a process group of its own where it does not (namespaces refused, as a
// container's seccomp profile refuses them). Nothing of a run outlives the run or the client,
// apart from what the fallback cannot reach; nothing else is ever signalled, not even a process
// that takes a number the run gave up (made in a PID namespace of the test's own, where the test
// may choose a process's number).

#include <QTest>

#include "base/platform.h"
#include "support/processes.h"
#include "support/testing.h"
#include "support/unprivileged.h"
#include "systools/guard.h"
#include "systools/runner.h"
#include "systools/spawn.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// A call refused as a sandbox refuses it: always, or only when its first argument holds one of
// flags.
struct Refusal {
    long call;
    int error;
    std::uint32_t flags = 0;
};

// Makes these calls fail in this process and in everything it starts from now on.
bool Refuse(std::initializer_list<Refusal> refusals)
{
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t kArch = 0;
    return false;
#endif
    std::vector<sock_filter> filter {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const Refusal &refusal : refusals) {
        const sock_filter refused = BPF_STMT(BPF_RET | BPF_K,
            SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA));
        const auto number = static_cast<std::uint32_t>(refusal.call);
        if (refusal.flags == 0) {
            filter.insert(
                filter.end(), { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1), refused });
            continue;
        }
        // The first argument's low half (these flags are all there), then back to allowing.
        filter.insert(filter.end(),
            { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.flags, 0, 1), refused,
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) });
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program { static_cast<unsigned short>(filter.size()), filter.data() };
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// As the default profiles of container runtimes do: no namespace is made, and clone3, whose
// flags a filter cannot see, is not there.
bool RefuseNamespaces()
{
    constexpr std::uint32_t kNamespaces = CLONE_NEWUSER | CLONE_NEWPID;
    return Refuse({ { SYS_unshare, EPERM, kNamespaces }, { SYS_clone, EPERM, kNamespaces },
        { SYS_setns, EPERM }, { SYS_clone3, ENOSYS } });
}

// A process's state letter from /proc ('R', 'S', 'T' for stopped, 'Z'...); 0 when it is gone.
char StateOf(pid_t pid)
{
    const QByteArray line = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() ? '\0' : line[close + 2];
}

bool StateWithin(pid_t pid, const QByteArray &states, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!states.contains(StateOf(pid))) {
        if (timer.elapsed() > milliseconds)
            return false;
        QThread::msleep(2);
    }
    return true;
}

void KillAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

int Skipped(const std::string &why)
{
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return kSkipped;
}

bool WriteProc(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

// Runs check as the first process of a PID namespace of the test's own, with a /proc of its
// own, so that the numbers in /proc are the namespace's and the test may choose one; in a user
// namespace of its own too where the test is not root. Its exit status, or kSkipped where the
// system makes no such namespace (and why, on standard error).
int InPidNamespaceOfItsOwn(const std::function<int()> &check)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    return RunInChild([&] {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
            return Skipped(std::string("unshare: ") + std::strerror(errno));
        const auto map
            = [](unsigned id) { return std::to_string(id) + ' ' + std::to_string(id) + " 1"; };
        if (uid != 0
            && !(WriteProc("/proc/self/setgroups", "deny")
                && WriteProc("/proc/self/uid_map", map(uid))
                && WriteProc("/proc/self/gid_map", map(gid))))
            return Skipped(std::string("id maps: ") + std::strerror(errno));
        return RunInChild([&] {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                return Skipped(std::string("a /proc of its own: ") + std::strerror(errno));
            return check();
        });
    });
}

// clone3's arguments (Linux 5.5, set_tid): not every C library has them yet.
struct CloneArguments {
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize, cgroup;
};

// A process of the test's own with the number wanted, leading a session of its own and waiting
// to be killed: its id; 0 when the number is held (by a process or a zombie); -1 when none
// could be made. Only in a PID namespace of the test's own.
pid_t Stranger(pid_t wanted)
{
    pid_t number = wanted;
    CloneArguments arguments {};
    arguments.exitSignal = SIGCHLD;
    arguments.setTid = reinterpret_cast<std::uintptr_t>(&number);
    arguments.setTidSize = 1;
    const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (pid == 0) {
        ::setsid();
        for (;;)
            ::pause();
    }
    if (pid < 0)
        return errno == EEXIST ? 0 : -1;
    return static_cast<pid_t>(pid);
}

// Reaps what has come to this process (the first of its namespace) and ended, the processes
// in keep apart.
void ReapOrphans(const std::vector<pid_t> &keep)
{
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0
            || std::find(keep.begin(), keep.end(), info.si_pid) != keep.end())
            return;
        ::waitpid(info.si_pid, nullptr, 0);
    }
}

// Waits for a file a run writes, and gives it.
QByteArray AwaitFile(const QString &path, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(path) && timer.elapsed() < milliseconds)
        QThread::msleep(2);
    return ReadAll(path);
}

// The first process of the run a client runs now: the one of that name whose parent is the
// client; 0 when there is none.
pid_t RunsFirstProcess(pid_t client, const QByteArray &name)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = ReadAll(proc.filePath(entry) + QStringLiteral("/status"));
        if (status.startsWith(QByteArray("Name:\t" + name + '\n'))
            && status.contains(QByteArray("\nPPid:\t" + QByteArray::number(client) + '\n')))
            return entry.toInt();
    }
    return 0;
}

// What the client's fork does before its measured run.
enum class Setup {
    AsTheClient, // GuardChildren at its start, as the client does
    IgnoredAtStart, // SIGCHLD left ignored by whoever started the client
    IgnoredBehindTheGuard, // the client's set-up, then SIGCHLD ignored all the same
    RunnerAlone, // a program that runs children with no set-up at all, SIGCHLD ignored
};

// The run's child.
enum class Child {
    Tool, // a stand-in tool that started a process that has ended
    Curl, // curl, waiting for a service that never answers
};

// What befalls a run, or its client, in the table of everything that must end with it.
enum class Hurt {
    RunEnds, // the child ends by itself
    ClientKilled, // kill -9, the out-of-memory killer, a crash
    ClientTerminated, // SIGTERM, as at logout
    ClientHungUp, // SIGHUP, as when its terminal closes
    FirstStoppedClientKilled, // the process that ends the run stopped, then the client killed
    FirstAndClientKilledTogether, // both killed at once, as pkill -9 quorell does
    NoPidfdsClientKilled, // a sandbox that refuses pidfd_open (ENOSYS), the client killed
    FirstStoppedRunEnds, // the runs' namespace's first process stopped, then the run ends
};

// The call that reports a program that cannot be run.
const QByteArray kExecCall = QUORELL_LINUX_EXTRAS ? "execve" : "posix_spawn";

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Child)
Q_DECLARE_METATYPE(Hurt)

class TestGuard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void runsSayHowTheyWereContained_data();
    void runsSayHowTheyWereContained();
    void nothingButTheRunsIsEverSignalled_data();
    void nothingButTheRunsIsEverSignalled();
    void nothingOfARunOutlivesItOrTheClient_data();
    void nothingOfARunOutlivesItOrTheClient();
    void processesStartedApartFromRunsLeaveNoZombie();
    void firstProcessThatWentIsMadeAnewForTheNextRun();

private:
    QString at(const QString &relative) const { return dir_.filePath(relative); }
    std::vector<std::string> InFolder(const std::string &script) const
    {
        return { "-c", "cd '" + Local(dir_.path()) + "'; " + script };
    }
    // A process started by this path has it in its command line; from inside the folder.
    std::string Sleeper() const { return "'" + Local(at(u"sleeper"_qs)) + "'"; }
    QByteArray Sleeping(int seconds) const
    {
        return QFile::encodeName(at(u"sleeper"_qs)) + '\0' + QByteArray::number(seconds) + '\0';
    }
    void Clear(std::initializer_list<const char *> names) const
    {
        for (const char *name : names)
            QFile::remove(at(QString::fromLatin1(name)));
    }
    int NothingElseIsSignalled(bool namespaces, Setup setup, Child child, bool clientKilled);

    QTemporaryDir dir_;
    // Why runs here get no PID namespace; empty when they do.
    QString noNamespaces_;
};

void TestGuard::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY(QFile::link(u"/bin/sleep"_qs, at(u"sleeper"_qs)));
    // How a client here contains its runs, found out in a process of its own.
    Clear({ "said" });
    const int status = RunInChild([this] {
        GuardChildren(GuardProgram());
        const RunResult result = RunProgram("/bin/true", {});
        WriteFile(at(u"said"_qs), QByteArray::fromStdString(result.containment));
        return result.inPidNamespace ? kPassed : kFailed;
    });
    if (status != kPassed)
        noNamespaces_ = QString::fromUtf8(ReadAll(at(u"said"_qs)));
}

void TestGuard::runsSayHowTheyWereContained_data()
{
    QTest::addColumn<QString>("guard");
    QTest::addColumn<bool>("namespacesRefused");
    // How the run ended and how it was contained, as the log says: its start, or all of it.
    QTest::addColumn<QByteArray>("said");
    const bool root = ::geteuid() == 0;
    const QByteArray contained = "exit code 0\nin the runs' PID namespace";
    const QByteArray guarded = "exit code 0\nin a process group of its own, which its guard ends "
                               "with the client; no PID namespace (";
    const QByteArray unguarded
        = "not run: it could not be guarded (" + kExecCall + ": No such file or directory)\n";
    if (!kPidNamespaces) {
        const QByteArray portable
            = guarded + "PID namespaces (not in this build): Function not implemented)";
        QTest::newRow("as the client")
            << QString::fromStdString(GuardProgram()) << false << portable;
        QTest::newRow("no guard program beside the client")
            << at(u"nowhere/quorell-guard"_qs) << false << unguarded;
        return;
    }
    QTest::newRow("as the client") << QString::fromStdString(GuardProgram()) << false << contained;
    QTest::newRow("namespaces refused")
        << QString::fromStdString(GuardProgram()) << true
        << guarded + (root ? "unshare(CLONE_NEWPID)" : "unshare(CLONE_NEWUSER)")
            + ": Operation not permitted)";
    // Root needs no user namespace, and so no guard where namespaces can be made; an ordinary
    // user's run is not started at all.
    QTest::newRow("no guard program beside the client")
        << at(u"nowhere/quorell-guard"_qs) << false << (root ? contained : unguarded);
}

// The program sees what it saw before: the user's own ids, and its files are the user's.
void TestGuard::runsSayHowTheyWereContained()
{
    QFETCH(QString, guard);
    QFETCH(bool, namespacesRefused);
    QFETCH(QByteArray, said);
    if (!noNamespaces_.isEmpty() && said.contains("the runs' PID namespace"))
        QSKIP(qPrintable(u"runs here get no PID namespace: "_qs + noNamespaces_));
    Clear({ "said", "made" });
    const int status = RunInChild([&] {
        GuardChildren(Local(guard));
        if (namespacesRefused && !RefuseNamespaces())
            return ChildFailure("no seccomp filter");
        const RunResult result
            = RunProgram("/bin/sh", InFolder("id -u; id -g; : > made; printf done"));
        WriteFile(at(u"said"_qs),
            QByteArray::fromStdString(DescribeEnd(result, {}) + '\n' + result.containment));
        if (result.end == ChildEnd::Unguarded)
            return kPassed;
        const std::string expected
            = std::to_string(::geteuid()) + '\n' + std::to_string(::getegid()) + "\ndone";
        if (result.output != expected)
            return ChildFailure("the run gave \"" + result.output + "\"");
        struct stat made { };
        if (::stat(Local(at(u"made"_qs)).c_str(), &made) != 0 || made.st_uid != ::geteuid()
            || made.st_gid != ::getegid())
            return ChildFailure("the run's file is not the user's");
        return kPassed;
    });
    QCOMPARE(status, kPassed);
    QCOMPARE(ReadAll(at(u"said"_qs)), said);
}

void TestGuard::nothingButTheRunsIsEverSignalled_data()
{
    QTest::addColumn<bool>("namespaces");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Child>("child");
    QTest::addColumn<bool>("clientKilled"); // else continued, once stopped while its child ended
    for (const bool namespaces : { true, false }) {
        const std::string way = namespaces ? "in its namespace, " : "without a namespace, ";
        for (const Child child : { Child::Tool, Child::Curl }) {
            const std::string what = way + (child == Child::Tool ? "a tool, " : "curl, ");
            QTest::newRow((what + "the client stopped while it ends, continued").c_str())
                << namespaces << Setup::AsTheClient << child << false;
            QTest::newRow((what + "the client stopped while it ends, killed").c_str())
                << namespaces << Setup::AsTheClient << child << true;
        }
    }
    QTest::newRow("SIGCHLD ignored at start, a tool, continued")
        << true << Setup::IgnoredAtStart << Child::Tool << false;
    QTest::newRow("SIGCHLD ignored behind the guard, without a namespace, a tool, killed")
        << false << Setup::IgnoredBehindTheGuard << Child::Tool << true;
    QTest::newRow("a runner alone, SIGCHLD ignored, a tool, continued")
        << true << Setup::RunnerAlone << Child::Tool << false;
}

// The client is stopped while its run's child ends; then every number the run gave up is taken
// by a process of the test's own in a session of its own, which nothing may signal once the
// client is continued, or killed. The number of the client's own child (the program itself in
// its namespace, else its guard) is not given up while the client is stopped: the client holds
// it unreaped.
void TestGuard::nothingButTheRunsIsEverSignalled()
{
    QFETCH(bool, namespaces);
    QFETCH(Setup, setup);
    QFETCH(Child, child);
    QFETCH(bool, clientKilled);
    if (namespaces && !noNamespaces_.isEmpty())
        QSKIP(qPrintable(u"runs here get no PID namespace: "_qs + noNamespaces_));
    if (setup == Setup::RunnerAlone && ::geteuid() != 0)
        QSKIP("an ordinary user's runs need the guard program, which a runner alone has not");
    const int status = InPidNamespaceOfItsOwn(
        [&] { return NothingElseIsSignalled(namespaces, setup, child, clientKilled); });
    if (status == kSkipped)
        QSKIP("no PID namespace of the test's own here (the reason is above)");
    QCOMPARE(status, kPassed);
}

int TestGuard::NothingElseIsSignalled(bool namespaces, Setup setup, Child child, bool clientKilled)
{
    Clear({ "said", "p", "p.new", "g" });
    std::string program = "/bin/sh";
    std::vector<std::string> arguments;
    QByteArray marker;
    UniqueFd listener;
    if (child == Child::Tool) {
        // The subshell writes its number and ends; the tool itself then waits to be killed.
        arguments = InFolder("(" + std::string(kReadOwnPid) + "; echo $self > g) & wait; "
            + kReadOwnPid + "; echo $self > p.new; mv p.new p; exec " + Sleeper() + " 30");
    } else {
        // A service that takes the connection and never answers.
        listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener.Get(), reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(listener.Get(), 4) != 0
            || ::getsockname(listener.Get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return ChildFailure("no listening socket");
        marker = QFile::encodeName(dir_.path());
        program = "curl";
        arguments = { "-q", "-s",
            "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + marker.toStdString() };
    }

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    if (client < 0)
        return ChildFailure("no fork");
    if (client == 0) {
        for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV })
            std::signal(signal, SIG_DFL);
        if (setup == Setup::IgnoredAtStart || setup == Setup::RunnerAlone)
            std::signal(SIGCHLD, SIG_IGN);
        if (setup != Setup::RunnerAlone)
            GuardChildren(GuardProgram());
        if (setup == Setup::IgnoredBehindTheGuard)
            std::signal(SIGCHLD, SIG_IGN);
        if (!namespaces && !RefuseNamespaces())
            ::_exit(3);
        for (const char *proxy : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
            ::unsetenv(proxy);
        RunOptions options;
        options.deadline = 20s;
        const RunResult result = RunProgram(program, arguments, options);
        WriteFile(at(u"said"_qs),
            QByteArray::fromStdString(DescribeEnd(result, options) + '\n' + result.containment));
        ::_exit(0);
    }
    std::vector<pid_t> strangers;
    const auto cleanUp = qScopeGuard([&] {
        KillAndReap(client);
        for (const pid_t stranger : strangers)
            KillAndReap(stranger);
    });

    pid_t childPid = 0;
    if (child == Child::Tool) {
        childPid = AwaitFile(at(u"p"_qs)).trimmed().toInt();
    } else {
        // curl itself, not its guard, whose command line names the same address.
        QElapsedTimer timer;
        timer.start();
        while (childPid == 0 && timer.elapsed() < 5000) {
            for (const pid_t pid : RunningWith(marker)) {
                if (ReadAll(QStringLiteral("/proc/%1/status").arg(pid)).startsWith("Name:\tcurl\n"))
                    childPid = pid;
            }
            QThread::msleep(2);
        }
    }
    if (childPid <= 0)
        return ChildFailure("the run's child did not start");

    // The client's own child: the program, or its guard.
    const QByteArray childStatus = ReadAll(QStringLiteral("/proc/%1/status").arg(childPid));
    const pid_t parent
        = childStatus.mid(childStatus.indexOf("\nPPid:\t") + 7).split('\n')[0].toInt();
    const bool guarded = parent != client;
    const pid_t held = guarded ? parent : childPid;
    std::vector<pid_t> freed;
    if (guarded)
        freed.push_back(childPid);
    if (child == Child::Tool)
        freed.push_back(ReadAll(at(u"g"_qs)).trimmed().toInt());

    // The client stops; its child ends meanwhile, as when the service answers.
    if (::kill(client, SIGSTOP) != 0 || !StateWithin(client, "Tt", 2000))
        return ChildFailure("the client did not stop");
    ::kill(childPid, SIGKILL);
    if (!StateWithin(childPid, QByteArray("Z\0", 2), 2000))
        return ChildFailure("the child did not end");
    if (!StateWithin(held, QByteArray("Z\0", 2), 2000))
        return ChildFailure("the run's first process did not end with the child");
    if (const pid_t taker = Stranger(held); taker != 0) {
        if (taker > 0)
            strangers.push_back(taker);
        return ChildFailure("the client's ended child was reaped behind its back");
    }
    for (const pid_t number : freed) {
        const pid_t taker = number > 0 ? Stranger(number) : -1;
        if (taker <= 0)
            return ChildFailure("the number of a process the run ended could not be taken");
        strangers.push_back(taker);
    }

    if (!clientKilled) {
        ::kill(client, SIGCONT);
        int status = 0;
        while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ChildFailure("the client did not end as it should");
        const QByteArray said = ReadAll(at(u"said"_qs));
        const bool contained = namespaces && kPidNamespaces;
        const QByteArray expected = contained
            ? "signal 9\nin the runs' PID namespace"
            : "signal 9\nin a process group of its own, which its guard ends with the client; no "
              "PID namespace (";
        if (!said.startsWith(expected))
            return ChildFailure("the client said: " + said.toStdString());
    } else {
        ::kill(client, SIGKILL);
        while (::waitpid(client, nullptr, 0) < 0 && errno == EINTR) { }
        // The child's number goes back once whoever adopts it has reaped it: this process,
        // the first of the namespace, among others.
        QElapsedTimer timer;
        timer.start();
        pid_t taker = 0;
        while ((taker = Stranger(held)) == 0 && timer.elapsed() < 3000) {
            ReapOrphans(strangers);
            QThread::msleep(2);
        }
        if (taker <= 0)
            return ChildFailure("the client's ended child's number did not come free");
        strangers.push_back(taker);
    }
    // Whatever the client or the kernel still does for the run has had its time.
    QThread::msleep(300);
    for (const pid_t stranger : strangers) {
        if (!Alive(stranger) || StateOf(stranger) == 'T')
            return ChildFailure("a process that took a number the run gave up was signalled");
    }
    return kPassed;
}

void TestGuard::nothingOfARunOutlivesItOrTheClient_data()
{
    QTest::addColumn<bool>("namespaces");
    QTest::addColumn<Hurt>("hurt");
    // What is left, by the seconds the run's sleepers sleep: 1003 and 1004 lead sessions of
    // their own (setsid, and a double fork with setsid), 1007 stays in the program's group, 1009
    // is the program itself. In its namespace nothing is left; without one, what left the
    // guard's group cannot be proven the run's, and a guard killed with the client ends nothing
    // unless the client, alive a moment longer, sees its guard go and ends the group itself.
    QTest::addColumn<QList<int>>("left");
    QTest::addColumn<QList<int>>("mayBeLeft");
    const QList<int> apart { 1003, 1004 };
    const QList<int> all { 1003, 1004, 1007, 1009 };
    for (const bool namespaces : { true, false }) {
        const std::string way = namespaces ? "in its namespace, " : "without a namespace, ";
        const auto row = [&](const char *name, Hurt hurt, const QList<int> &left,
                             const QList<int> &mayBeLeft = {}) {
            QTest::newRow((way + name).c_str())
                << namespaces << hurt << (namespaces ? QList<int>() : left)
                << (namespaces ? QList<int>() : mayBeLeft);
        };
        row("the run ends", Hurt::RunEnds, apart);
        row("the client killed", Hurt::ClientKilled, apart);
        row("the client terminated", Hurt::ClientTerminated, apart);
        row("the client hung up", Hurt::ClientHungUp, apart);
        // Without Linux's extras (macOS) nothing continues a stopped guard when the client ends.
        row("its first process stopped, the client killed", Hurt::FirstStoppedClientKilled,
            QUORELL_LINUX_EXTRAS ? apart : all);
        row("its first process and the client killed together", Hurt::FirstAndClientKilledTogether,
            apart, { 1007, 1009 });
        row("no pidfds, the client killed", Hurt::NoPidfdsClientKilled, apart);
        // A stopped guard holds its run until the run's bound: only the namespace's first
        // process is ended when it does not answer.
        if (namespaces)
            row("its first process stopped, the run ends", Hurt::FirstStoppedRunEnds, {});
    }
}

void TestGuard::nothingOfARunOutlivesItOrTheClient()
{
    QFETCH(bool, namespaces);
    QFETCH(Hurt, hurt);
    QFETCH(QList<int>, left);
    QFETCH(QList<int>, mayBeLeft);
    if (namespaces && !noNamespaces_.isEmpty())
        QSKIP(qPrintable(u"runs here get no PID namespace: "_qs + noNamespaces_));
    Clear({ "said", "end" });

    const std::string script = Sleeper() + " 1007 & setsid " + Sleeper() + " 1003 & (setsid "
        + Sleeper() + " 1004 &); "
        + (hurt == Hurt::RunEnds || hurt == Hurt::FirstStoppedRunEnds
                ? "while [ ! -e end ]; do sleep 0.01; done; exit 0"
                : "exec " + Sleeper() + " 1009");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    QVERIFY(client >= 0);
    if (client == 0) {
        for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV })
            std::signal(signal, SIG_DFL);
        GuardChildren(GuardProgram());
        if ((!namespaces && !RefuseNamespaces())
            || (hurt == Hurt::NoPidfdsClientKilled && !Refuse({ { SYS_pidfd_open, ENOSYS } })))
            ::_exit(3);
        RunOptions options;
        options.deadline = 20s;
        const RunResult result = RunProgram("/bin/sh", InFolder(script), options);
        WriteFile(at(u"said"_qs),
            QByteArray::fromStdString(DescribeEnd(result, options) + '\n' + result.containment));
        ::_exit(0);
    }
    // The run's sleepers of these seconds, each only once it is the sleeper itself: "setsid
    // SLEEPER 1003" holds the same words before setsid(1) has left the group, and may fork.
    const auto sleepers = [this](int seconds) {
        std::vector<pid_t> found = RunningWith(Sleeping(seconds));
        std::erase_if(found, [&](pid_t pid) {
            return ReadAll(QStringLiteral("/proc/%1/cmdline").arg(pid)) != Sleeping(seconds);
        });
        return found;
    };
    // Whatever is left is killed, found again then: a number that has gone may be another
    // process's by now.
    const auto cleanUp = qScopeGuard([&] {
        KillAndReap(client);
        for (const int seconds : { 1003, 1004, 1007, 1009 }) {
            for (const pid_t pid : sleepers(seconds))
                ::kill(pid, SIGKILL);
        }
    });
    std::map<int, pid_t> pids;

    const bool runEnds = hurt == Hurt::RunEnds || hurt == Hurt::FirstStoppedRunEnds;
    const QList<int> all
        = runEnds ? QList<int> { 1003, 1004, 1007 } : QList<int> { 1003, 1004, 1007, 1009 };
    left.removeIf([&all](int seconds) { return !all.contains(seconds); });
    QElapsedTimer started;
    started.start();
    while (pids.size() < std::size_t(all.size()) && started.elapsed() < 5000) {
        for (const int seconds : all) {
            const std::vector<pid_t> found = sleepers(seconds);
            if (!found.empty())
                pids.emplace(seconds, found.front());
        }
        QThread::msleep(2);
    }
    QCOMPARE(pids.size(), std::size_t(all.size()));
    // The process that ends the run with the client: the namespace's first, else the guard.
    const pid_t first = RunsFirstProcess(client, namespaces ? "quorell-run" : "quorell-guard");
    QVERIFY(first > 0);
    // A guard left stopped (where nothing continues it) is ended too, through a descriptor that
    // names that process alone, even once its number is free again.
    const int firstHeld = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
    const auto endFirst = qScopeGuard([firstHeld] {
        if (firstHeld < 0)
            return;
        ::syscall(SYS_pidfd_send_signal, firstHeld, SIGKILL, nullptr, 0);
        ::close(firstHeld);
    });

    switch (hurt) {
    case Hurt::FirstStoppedRunEnds:
        QCOMPARE(::kill(first, SIGSTOP), 0);
        QVERIFY(StateWithin(first, "Tt", 2000));
        [[fallthrough]];
    case Hurt::RunEnds: {
        QVERIFY(QFile(at(u"end"_qs)).open(QIODevice::WriteOnly));
        int status = 0;
        while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY2(ReadAll(at(u"said"_qs)).startsWith("exit code 0\n"),
            ReadAll(at(u"said"_qs)).constData());
        break;
    }
    case Hurt::ClientTerminated:
    case Hurt::ClientHungUp:
        QCOMPARE(::kill(client, hurt == Hurt::ClientTerminated ? SIGTERM : SIGHUP), 0);
        break;
    case Hurt::FirstStoppedClientKilled:
        QCOMPARE(::kill(first, SIGSTOP), 0);
        QVERIFY(StateWithin(first, "Tt", 2000));
        QCOMPARE(::kill(client, SIGKILL), 0);
        break;
    case Hurt::FirstAndClientKilledTogether:
        QCOMPARE(::kill(first, SIGKILL), 0);
        QCOMPARE(::kill(client, SIGKILL), 0);
        break;
    case Hurt::ClientKilled:
    case Hurt::NoPidfdsClientKilled:
        QCOMPARE(::kill(client, SIGKILL), 0);
        break;
    }
    while (::waitpid(client, nullptr, 0) < 0 && errno == EINTR) { }

    for (const int seconds : all) {
        if (!left.contains(seconds) && !mayBeLeft.contains(seconds))
            QVERIFY2(GoneWithin(pids[seconds], 3000),
                qPrintable(u"sleeper %1 outlived the run"_qs.arg(seconds)));
    }
    for (const int seconds : left)
        QVERIFY2(Alive(pids[seconds]), qPrintable(u"sleeper %1 was reached"_qs.arg(seconds)));
}

// The runs' namespace lasts from run to run; should its first process go between them (killed
// by someone), the next run makes another and is contained as before.
void TestGuard::firstProcessThatWentIsMadeAnewForTheNextRun()
{
    if (!noNamespaces_.isEmpty() || !kPidNamespaces)
        QSKIP(qPrintable(u"runs here get no PID namespace: "_qs + noNamespaces_));
    const int status = RunInChild([this] {
        GuardChildren(GuardProgram());
        if (RunCommand("/bin/sh", { "-c", "echo one" }) != "one\n")
            return ChildFailure("the first run failed");
        const pid_t first = RunsFirstProcess(::getpid(), "quorell-run");
        if (first <= 0)
            return ChildFailure("no first process of the runs' namespace");
        if (RunCommand("/bin/sh", { "-c", "echo two" }) != "two\n"
            || RunsFirstProcess(::getpid(), "quorell-run") != first)
            return ChildFailure("the second run did not start in the same namespace");
        if (::kill(first, SIGKILL) != 0 || !StateWithin(first, QByteArray("Z\0", 2), 2000))
            return ChildFailure("the first process did not end");

        const RunResult result
            = RunProgram("/bin/sh", InFolder("setsid " + Sleeper() + " 1003 & echo three"));
        if (result.output != "three\n" || !result.inPidNamespace)
            return ChildFailure("the run after gave \"" + result.output + "\"");
        const pid_t again = RunsFirstProcess(::getpid(), "quorell-run");
        if (again <= 0 || again == first)
            return ChildFailure("no new first process");
        if (::waitpid(first, nullptr, WNOHANG) != -1 || errno != ECHILD)
            return ChildFailure("the first process that went was not reaped");
        for (const pid_t sleeper : RunningWith(Sleeping(1003))) {
            if (!GoneWithin(sleeper, 3000))
                return ChildFailure("what the run left outlived it");
        }
        return kPassed;
    });
    QCOMPARE(status, kPassed);
}

// The client is no subreaper: what it starts apart from its runs (the browser a link opens,
// through a process that leaves at once) is adopted elsewhere, and leaves no zombie under it.
void TestGuard::processesStartedApartFromRunsLeaveNoZombie()
{
    const int status = RunInChild([] {
        GuardChildren(GuardProgram());
        RunCommand("/bin/true", {});
        for (int link = 0; link < 5; ++link) {
            if (!QProcess::startDetached(u"/bin/sh"_qs, { u"-c"_qs, u"sleep 0.05"_qs }))
                return ChildFailure("no detached process");
        }
        QThread::msleep(500);
        int subreaper = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
        if (subreaper != 0)
            return ChildFailure("the client is a subreaper");
        return HasZombieChild() ? ChildFailure("a zombie waits under the client") : kPassed;
    });
    QCOMPARE(status, kPassed);
}

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
