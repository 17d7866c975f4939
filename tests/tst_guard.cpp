// The child guard and the runner against what a client may inherit or lose: SIGCHLD left
// ignored by whoever started it, a PATH without the usual tools, a guard that has gone. A
// process group is signalled only while it is provably the child's, and the child still ends
// with the client.

#include <QTest>

#include "base/files.h"
#include "base/platform.h"
#include "support/processes.h"
#include "support/testing.h"
#include "systools/groupend.h"
#include "systools/guard.h"
#include "systools/pidfd.h"
#include "systools/runner.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

Q_DECLARE_METATYPE(quorell::GroupSignal)
Q_DECLARE_METATYPE(quorell::GroupEnd)

namespace {

// A process that waits to be killed, in a group of its own; 0 when none could be made.
pid_t StartLoneGroup()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (;;)
            ::pause();
    }
    return pid > 0 ? pid : 0;
}

void KillAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// A leader and a member of its group, both waiting to be killed. The member's id comes back
// through a pipe.
struct Group {
    pid_t leader = 0;
    pid_t member = 0;
};

Group StartGroup()
{
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        const pid_t member = ::fork();
        if (member == 0) {
            for (;;)
                ::pause();
        }
        (void)!::write(ends[1], &member, sizeof member);
        for (;;)
            ::pause();
    }
    ::close(ends[1]);
    pid_t member = 0;
    const bool read = ::read(ends[0], &member, sizeof member) == sizeof member;
    ::close(ends[0]);
    if (leader <= 0 || !read) {
        KillAndReap(leader);
        return {};
    }
    ::setpgid(leader, leader); // in case the leader has not run yet
    return { leader, member };
}

// Has this process make the next process take `wanted` as its id, as the system would give
// out a freed number: a new process in a group of its own. Whether it took that id, and its
// id; nothing when no process could be made. Needs the right to set ns_last_pid (root).
struct Taker {
    pid_t pid = 0;
    bool tookTheNumber = false;
};

std::optional<Taker> TakeTheNumber(pid_t wanted)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        FILE *last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (last == nullptr)
            return Taker { StartLoneGroup(), false };
        const bool written = std::fprintf(last, "%d", wanted - 1) > 0;
        if (std::fclose(last) != 0 || !written) // the write reaches the kernel at fclose
            return Taker { StartLoneGroup(), false };
        const pid_t taker = StartLoneGroup();
        if (taker <= 0)
            return std::nullopt;
        // Taken, or still held (an unreaped child keeps its number).
        if (taker == wanted || ::kill(wanted, 0) == 0)
            return Taker { taker, taker == wanted };
        KillAndReap(taker); // another process took it first: again
    }
    return Taker { StartLoneGroup(), false };
}

// Whether this kernel can signal a group through a pidfd (Linux 6.9).
bool PidfdSignalsGroups()
{
    const pid_t self = ::getpid();
    const UniqueFd pidfd(OpenPidfd(self));
    // Signal 0 only asks (ESRCH: this process leads no group); an unknown flag is EINVAL.
    return pidfd.IsOpen() && (SignalThrough(pidfd.Get(), 0, true) == 0 || errno != EINVAL);
}

bool EndedOrGoneWithin(pid_t pid, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const std::optional<ProcessState> state = ReadProcessState(pid);
        if (!state || state->ended)
            return true;
        if (timer.elapsed() > milliseconds)
            return false;
        QThread::msleep(2);
    }
}

bool StoppedWithin(pid_t pid, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const std::optional<ProcessState> state = ReadProcessState(pid);
        if (state && state->stopped)
            return true;
        if (timer.elapsed() > milliseconds)
            return false;
        QThread::msleep(2);
    }
}

// What the client's fork does before its measured run.
enum class Setup {
    AsTheClient, // GuardChildren at its start, as the client does
    RunnerAlone, // a program that runs children with no set-up at all
    IgnoredBehindTheGuard, // the client's set-up, then SIGCHLD ignored all the same
};

// How its measured run ends.
enum class Ending {
    RunsToItsEnd, // the child prints "done" after a moment; the run must give it
    StoppedAtItsEndThenContinued, // the client is stopped while its child ends, then continued
    StoppedAtItsEndThenKilled, // ... then killed
    KilledWhileItRuns, // the client is killed while its child and the child's own child run
};

// What befalls the guard or the client while a child runs, for the table below.
enum class Hurt {
    GuardAndClientKilledTogether, // kill -9 of both at once, as pkill -9 quorell does
    GuardKilledThenClient, // the guard killed mid-run; the client notices, then is killed
    GuardKilledAndItsProgramGone, // the guard killed mid-run, and no guard program to restart
    GuardStoppedThenClientKilled, // the guard stopped when the client dies, continued after
    NoPidfdsAnywhere, // a sandbox that refuses pidfd_open (ENOSYS), the guard's too
    NoPidfdForTheClient, // the client one descriptor short (EMFILE); the guard opens its own
    ChildLeavesItsGroupAndEnds, // the child's child moves to a group of its own; the run ends
    ChildLeavesItsGroupClientKilled, // the same, and the client is killed while it runs
    NoGuardProgram, // the client copied alone, without its guard
};

// Makes pidfd_open fail with error in this process and in what it starts from now on.
bool RefusePidfds(int error)
{
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t kArch = 0;
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
            SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Hurt)

class TestGuard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void groupIsEndedOnlyWhileItIsProvablyTheChilds_data();
    void groupIsEndedOnlyWhileItIsProvablyTheChilds();
    void noGroupButTheChildsIsEverSignalled_data();
    void noGroupButTheChildsIsEverSignalled();
    void childEndsHoweverTheGuardOrTheClientIsHurt_data();
    void childEndsHoweverTheGuardOrTheClientIsHurt();
    void adoptedProcessesThatEndAreReaped();

private:
    QString at(const QString &relative) const { return dir_.filePath(relative); }
    std::vector<std::string> InFolder(const std::string &script) const
    {
        return { "-c", "cd '" + Local(dir_.path()) + "'; " + script };
    }
    [[noreturn]] void RunAsClient(Setup setup, Ending ending, bool onlyCurlInPath, bool guardGone);
    [[noreturn]] void RunHurtClient(Hurt hurt);

    QTemporaryDir dir_;
};

void TestGuard::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("onlycurl")));
    QVERIFY(WriteFile(at(QStringLiteral("onlycurl/curl")), "#!/bin/sh\nexit 0\n", kExecutable));
    // A guard program of the test's own, which a row may take away.
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("guardbin")));
    QVERIFY(QFile::copy(
        QString::fromStdString(GuardProgram()), at(QStringLiteral("guardbin/quorell-guard"))));
}

void TestGuard::groupIsEndedOnlyWhileItIsProvablyTheChilds_data()
{
    QTest::addColumn<GroupSignal>("how");
    QTest::addColumn<bool>("withPidfd"); // false: the child is known by its start time alone
    QTest::addColumn<QString>("situation");
    QTest::addColumn<GroupEnd>("expected");
    for (const auto &[how, withPidfd, name] :
        { std::tuple { GroupSignal::Best, true, "through the pidfd, "s },
            std::tuple { GroupSignal::StopFirst, true, "stopped first, "s },
            std::tuple { GroupSignal::Best, false, "by its start time, "s } }) {
        QTest::newRow((name + "running").c_str())
            << how << withPidfd << u"running"_qs << GroupEnd::Killed;
        QTest::newRow((name + "its number taken again").c_str())
            << how << withPidfd << u"number taken"_qs << GroupEnd::NotProvable;
        // Through the pidfd the group is the leader's still, though the leader has ended;
        // by number it is not provably so.
        QTest::newRow((name + "the leader ended, not yet reaped").c_str())
            << how << withPidfd << u"leader ended"_qs
            << (how == GroupSignal::Best && withPidfd ? GroupEnd::Killed : GroupEnd::NotProvable);
    }
}

void TestGuard::groupIsEndedOnlyWhileItIsProvablyTheChilds()
{
    QFETCH(GroupSignal, how);
    QFETCH(bool, withPidfd);
    QFETCH(QString, situation);
    QFETCH(GroupEnd, expected);
    if (withPidfd && !OpenPidfd(::getpid()).IsOpen())
        QSKIP("no pidfds here (the portable build, or a kernel before 5.3)");
    if (withPidfd && how == GroupSignal::Best && !PidfdSignalsGroups())
        QSKIP("this kernel signals no group through a pidfd (before Linux 6.9)");
    const auto handle = [withPidfd](pid_t pid, const UniqueFd &pidfd, std::uint64_t startTime) {
        return withPidfd ? ChildHandle { pid, pidfd.Get(), 0 } : ChildHandle { pid, -1, startTime };
    };

    if (situation == u"number taken"_qs) {
        const pid_t child = StartLoneGroup();
        QVERIFY(child > 0);
        const UniqueFd pidfd(withPidfd ? OpenPidfd(child) : UniqueFd());
        QVERIFY(pidfd.IsOpen() || !withPidfd);
        const std::uint64_t startTime = ReadProcessState(child)->startTime;
        // Linux counts start times in ticks of 1/100 s: a number given again within the same
        // tick cannot be told apart without a pidfd.
        if (!withPidfd)
            QThread::msleep(30);
        KillAndReap(child);
        const std::optional<Taker> taker = TakeTheNumber(child);
        QVERIFY(taker.has_value() && taker->pid > 0);
        const auto cleanUp = qScopeGuard([&] { KillAndReap(taker->pid); });
        if (!taker->tookTheNumber)
            QSKIP("the freed number could not be handed to another process here (not root?)");
        QCOMPARE(EndChildGroup(handle(child, pidfd, startTime), how), expected);
        QVERIFY2(Alive(taker->pid), "the process that took the number was signalled");
        QVERIFY(!ReadProcessState(taker->pid)->stopped);
        return;
    }

    const Group group = StartGroup();
    QVERIFY(group.leader > 0);
    const auto cleanUp = qScopeGuard([&] {
        ::kill(group.member, SIGKILL);
        KillAndReap(group.leader);
    });
    const UniqueFd pidfd(withPidfd ? OpenPidfd(group.leader) : UniqueFd());
    QVERIFY(pidfd.IsOpen() || !withPidfd);
    const std::uint64_t startTime = ReadProcessState(group.leader)->startTime;
    if (situation == u"leader ended"_qs) {
        ::kill(group.leader, SIGTERM);
        QVERIFY(EndedOrGoneWithin(group.leader, 2000));
    }
    QCOMPARE(EndChildGroup(handle(group.leader, pidfd, startTime), how), expected);
    if (expected == GroupEnd::Killed) {
        QVERIFY2(GoneWithin(group.leader, 2000), "the leader lives on");
        QVERIFY2(GoneWithin(group.member, 2000), "a member of the group lives on");
    } else {
        QVERIFY2(Alive(group.member), "the group was signalled");
        QVERIFY(!ReadProcessState(group.member)->stopped);
    }
}

void TestGuard::noGroupButTheChildsIsEverSignalled_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("ignoredAtStart"); // SIGCHLD ignored by whoever started the client
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("onlyCurlInPath");
    QTest::addColumn<bool>("guardGone"); // the guard is killed after a first run

    QTest::newRow("SIGCHLD ignored at start, stopped while its child ends, continued")
        << Setup::AsTheClient << true << Ending::StoppedAtItsEndThenContinued << false << false;
    QTest::newRow("SIGCHLD ignored at start, stopped while its child ends, killed")
        << Setup::AsTheClient << true << Ending::StoppedAtItsEndThenKilled << false << false;
    QTest::newRow("SIGCHLD ignored, runner alone, stopped while its child ends, continued")
        << Setup::RunnerAlone << true << Ending::StoppedAtItsEndThenContinued << false << false;
    QTest::newRow("SIGCHLD ignored behind the guard, stopped while its child ends, killed")
        << Setup::IgnoredBehindTheGuard << false << Ending::StoppedAtItsEndThenKilled << false
        << false;
    QTest::newRow("SIGCHLD ignored at start, killed while its child runs")
        << Setup::AsTheClient << true << Ending::KilledWhileItRuns << false << false;
    QTest::newRow("a PATH with curl alone, the child runs to its end")
        << Setup::AsTheClient << false << Ending::RunsToItsEnd << true << false;
    QTest::newRow("a PATH with curl alone, killed while its child runs")
        << Setup::AsTheClient << false << Ending::KilledWhileItRuns << true << false;
    QTest::newRow("the guard killed after a run, killed while its next child runs")
        << Setup::AsTheClient << false << Ending::KilledWhileItRuns << false << true;
}

void TestGuard::RunAsClient(Setup setup, Ending ending, bool onlyCurlInPath, bool guardGone)
{
    // QtTest has handlers of its own for these.
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV })
        std::signal(signal, SIG_DFL);
    if (setup != Setup::RunnerAlone)
        GuardChildren(GuardProgram());
    if (setup == Setup::IgnoredBehindTheGuard)
        std::signal(SIGCHLD, SIG_IGN);
    if (onlyCurlInPath)
        ::setenv("PATH", Local(at(QStringLiteral("onlycurl"))).c_str(), 1);
    RunOptions options;
    options.deadline = 20s;
    if (guardGone) {
        RunCommand("/bin/true", {}, options);
        const std::vector<pid_t> guards = GuardsOf(::getpid());
        if (guards.size() != 1)
            ::_exit(5);
        ::kill(guards.front(), SIGKILL);
        if (!EndedOrGoneWithin(guards.front(), 2000))
            ::_exit(6);
    }
    // Tools by their full paths: PATH may hold none of them.
    std::string script;
    switch (ending) {
    case Ending::RunsToItsEnd:
        script = "/bin/sleep 0.3; echo done";
        break;
    case Ending::StoppedAtItsEndThenContinued:
    case Ending::StoppedAtItsEndThenKilled:
        script = "echo $$ > pids.new; /bin/mv pids.new pids; "
                 "while [ ! -e end ]; do /bin/sleep 0.01; done";
        break;
    case Ending::KilledWhileItRuns:
        script = "/bin/sleep 30 & echo $$ $! > pids.new; /bin/mv pids.new pids; "
                 "exec /bin/sleep 30";
        break;
    }
    const RunResult result = RunProgram("/bin/sh", InFolder(script), options);
    if (ending == Ending::RunsToItsEnd && result.output != "done\n")
        ::_exit(4);
    ::_exit(0);
}

void TestGuard::noGroupButTheChildsIsEverSignalled()
{
    QFETCH(Setup, setup);
    QFETCH(bool, ignoredAtStart);
    QFETCH(Ending, ending);
    QFETCH(bool, onlyCurlInPath);
    QFETCH(bool, guardGone);
    for (const char *name : { "pids", "pids.new", "end" })
        QFile::remove(at(QString::fromLatin1(name)));

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    QVERIFY(client >= 0);
    if (client == 0) {
        if (ignoredAtStart)
            std::signal(SIGCHLD, SIG_IGN);
        RunAsClient(setup, ending, onlyCurlInPath, guardGone);
    }
    pid_t taker = 0;
    const auto cleanUp = qScopeGuard([&] {
        KillAndReap(client);
        KillAndReap(taker);
    });
    const auto clientEnds = [client]() -> std::optional<int> {
        int status = 0;
        while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
        return status;
    };

    if (ending == Ending::RunsToItsEnd) {
        const std::optional<int> status = clientEnds();
        QVERIFY2(WIFEXITED(*status) && WEXITSTATUS(*status) == 0,
            "the run did not give the child's output: its group was killed early");
        return;
    }

    QElapsedTimer started;
    started.start();
    const QString pids = at(QStringLiteral("pids"));
    while (!QFile::exists(pids) && started.elapsed() < 5000)
        QThread::msleep(5);
    const QList<QByteArray> ids = ReadAll(pids).simplified().split(' ');
    QVERIFY2(!ids.isEmpty() && ids[0].toInt() > 0, "the child did not start");
    const pid_t child = ids[0].toInt();

    if (ending == Ending::KilledWhileItRuns) {
        QCOMPARE(ids.size(), 2);
        const pid_t grandchild = ids[1].toInt();
        if (setup != Setup::RunnerAlone)
            QCOMPARE(GuardsOf(client).size(), std::size_t(1));
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        QVERIFY2(GoneWithin(child, 2000), "the child outlived the client");
        QVERIFY2(GoneWithin(grandchild, 2000), "the child's own child outlived the client");
        return;
    }

    // The client stops; its child ends meanwhile, and another process then asks for the child's
    // number as the id of its own group.
    const std::vector<pid_t> guards = GuardsOf(client);
    QCOMPARE(::kill(client, SIGSTOP), 0);
    QVERIFY(StoppedWithin(client, 2000));
    QVERIFY(QFile(at(QStringLiteral("end"))).open(QIODevice::WriteOnly));
    QVERIFY2(EndedOrGoneWithin(child, 5000), "the child did not end");
    const std::optional<Taker> took = TakeTheNumber(child);
    QVERIFY(took.has_value() && took->pid > 0);
    taker = took->pid;
    if (setup == Setup::AsTheClient) {
        // The client keeps its finished child unreaped: the number stays the child's.
        QVERIFY2(!took->tookTheNumber, "the finished child was reaped behind the client's back");
    } else if (!took->tookTheNumber) {
        QSKIP("the freed number could not be handed to another process here (not root?)");
    }

    if (ending == Ending::StoppedAtItsEndThenContinued) {
        QCOMPARE(::kill(client, SIGCONT), 0);
        const std::optional<int> status = clientEnds();
        QVERIFY(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    } else {
        QCOMPARE(guards.size(), std::size_t(1));
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        QVERIFY2(EndedOrGoneWithin(guards.front(), 3000), "the guard did not end");
    }
    QVERIFY2(Alive(taker), "a group that was not the child's was signalled");
    QVERIFY(!ReadProcessState(taker)->stopped);
}

void TestGuard::childEndsHoweverTheGuardOrTheClientIsHurt_data()
{
    QTest::addColumn<Hurt>("hurt");
    // Whether the child's own child (in the child's group, or in a group of its own) is
    // within reach too. With every process of the client killed at once, or no pidfd to prove
    // the child's group once the kernel has ended the child, it is not.
    QTest::addColumn<bool>("grandchildEnds");
    QTest::newRow("the guard and the client killed together")
        << Hurt::GuardAndClientKilledTogether << false;
    QTest::newRow("the guard killed mid-run, then the client")
        << Hurt::GuardKilledThenClient << true;
    QTest::newRow("the guard killed mid-run, its program gone")
        << Hurt::GuardKilledAndItsProgramGone << true;
    QTest::newRow("the guard stopped when the client is killed")
        << Hurt::GuardStoppedThenClientKilled << false;
    QTest::newRow("no pidfds at all, the client killed") << Hurt::NoPidfdsAnywhere << false;
    QTest::newRow("no pidfd for the client, the client killed")
        << Hurt::NoPidfdForTheClient << true;
    QTest::newRow("the child's child leaves its group, the run ends")
        << Hurt::ChildLeavesItsGroupAndEnds << true;
    QTest::newRow("the child's child leaves its group, the client killed")
        << Hurt::ChildLeavesItsGroupClientKilled << true;
    QTest::newRow("no guard program beside the client") << Hurt::NoGuardProgram << true;
}

// The call that reports a program that cannot be run.
const QByteArray kExecCall = QUORELL_LINUX_EXTRAS ? "execve" : "posix_spawn";

// A child of the child that moves to a process group of its own, staying in the session.
const std::string kLeavesItsGroup = "/usr/bin/perl -e 'setpgrp(0, 0); exec \"/bin/sleep\", \"30\"'";

void TestGuard::RunHurtClient(Hurt hurt)
{
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV })
        std::signal(signal, SIG_DFL);
    if (hurt == Hurt::NoPidfdsAnywhere && !RefusePidfds(ENOSYS))
        ::_exit(7);
    const std::string guard = hurt == Hurt::NoGuardProgram
        ? Local(at(u"no-such-guard"_qs))
        : Local(at(u"guardbin/quorell-guard"_qs));
    GuardChildren(guard);
    // The guard starts before the client runs short of descriptors.
    if (hurt == Hurt::NoPidfdForTheClient && (!EnsureChildGuard() || !RefusePidfds(EMFILE)))
        ::_exit(8);
    std::string script;
    switch (hurt) {
    case Hurt::ChildLeavesItsGroupAndEnds:
        script = kLeavesItsGroup
            + " & echo $$ $! > pids.new; /bin/mv pids.new pids; "
              "while [ ! -e end ]; do /bin/sleep 0.01; done";
        break;
    case Hurt::ChildLeavesItsGroupClientKilled:
        script = kLeavesItsGroup
            + " & echo $$ $! > pids.new; /bin/mv pids.new pids; exec /bin/sleep 30";
        break;
    default:
        script = "/bin/sleep 30 & echo $$ $! > pids.new; /bin/mv pids.new pids; exec /bin/sleep 30";
        break;
    }
    RunOptions options;
    options.deadline = 20s;
    const RunResult result = RunProgram("/bin/sh", InFolder(script), options);
    const std::string said = DescribeEnd(result, options) + "\n" + result.guardNote + "\n";
    WriteFile(at(u"said"_qs), QByteArray::fromStdString(said));
    ::_exit(0);
}

void TestGuard::childEndsHoweverTheGuardOrTheClientIsHurt()
{
    QFETCH(Hurt, hurt);
    QFETCH(bool, grandchildEnds);
#if !QUORELL_LINUX_EXTRAS
    // Without a kernel that kills a child with its parent, subreapers and pidfds (macOS), these
    // are out of the client's reach.
    if (hurt == Hurt::GuardAndClientKilledTogether || hurt == Hurt::GuardStoppedThenClientKilled
        || hurt == Hurt::ChildLeavesItsGroupAndEnds || hurt == Hurt::ChildLeavesItsGroupClientKilled
        || hurt == Hurt::NoPidfdsAnywhere || hurt == Hurt::NoPidfdForTheClient)
        QSKIP("out of reach without Linux's extras");
#endif
    for (const char *name : { "pids", "pids.new", "end", "said" })
        QFile::remove(at(QString::fromLatin1(name)));
    QVERIFY(QFile::exists(at(u"guardbin/quorell-guard"_qs))
        || QFile::copy(QString::fromStdString(GuardProgram()), at(u"guardbin/quorell-guard"_qs)));

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    QVERIFY(client >= 0);
    if (client == 0)
        RunHurtClient(hurt);
    pid_t child = 0, grandchild = 0;
    const auto cleanUp = qScopeGuard([&] {
        KillAndReap(client);
        for (const pid_t pid : { grandchild, child })
            if (pid > 0)
                ::kill(pid, SIGKILL);
    });
    const auto clientEnds = [client] {
        int status = 0;
        while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
        return status;
    };

    if (hurt == Hurt::NoGuardProgram) {
        const int status = clientEnds();
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY2(!QFile::exists(at(u"pids"_qs)), "a child ran without a guard");
        QCOMPARE(ReadAll(at(u"said"_qs)),
            "not run: it could not be guarded (" + kExecCall + ": No such file or directory)\n\n");
        return;
    }

    QElapsedTimer started;
    started.start();
    while (!QFile::exists(at(u"pids"_qs)) && started.elapsed() < 5000)
        QThread::msleep(5);
    const QList<QByteArray> ids = ReadAll(at(u"pids"_qs)).simplified().split(' ');
    QVERIFY2(
        ids.size() == 2 && ids[0].toInt() > 0 && ids[1].toInt() > 0, "the child did not start");
    child = ids[0].toInt();
    grandchild = ids[1].toInt();
    const std::vector<pid_t> guards = GuardsOf(client);
    QCOMPARE(guards.size(), std::size_t(1));
    const pid_t guard = guards.front();

    switch (hurt) {
    case Hurt::GuardAndClientKilledTogether:
        QCOMPARE(::kill(guard, SIGKILL), 0);
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        break;
    case Hurt::GuardKilledThenClient:
    case Hurt::GuardKilledAndItsProgramGone: {
        if (hurt == Hurt::GuardKilledAndItsProgramGone)
            QVERIFY(QFile::remove(at(u"guardbin/quorell-guard"_qs)));
        QCOMPARE(::kill(guard, SIGKILL), 0);
        if (hurt == Hurt::GuardKilledAndItsProgramGone) {
            // The client cannot replace its guard: it ends the child, and says why.
            const int status = clientEnds();
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            QVERIFY2(started.elapsed() < 10000, "the run went on to its deadline");
            QCOMPARE(ReadAll(at(u"said"_qs)),
                "ended: its guard had gone and could not be replaced (" + kExecCall
                    + ": No such file or directory)\nthe guard had gone and could not be started "
                      "again ("
                    + kExecCall + ": No such file or directory)\n");
            break;
        }
        // Another guard takes over, and the child is told to it.
        QElapsedTimer waited;
        waited.start();
        std::vector<pid_t> replaced;
        while ((replaced = GuardsOf(client)).size() != 1 && waited.elapsed() < 5000)
            QThread::msleep(5);
        QCOMPARE(replaced.size(), std::size_t(1));
        QVERIFY(replaced.front() != guard);
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        break;
    }
    case Hurt::GuardStoppedThenClientKilled:
        QCOMPARE(::kill(guard, SIGSTOP), 0);
        QVERIFY(StoppedWithin(guard, 2000));
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        QVERIFY2(GoneWithin(child, 2000), "the child outlived the client");
        // Continued, the guard acts on the client's end and goes.
        QCOMPARE(::kill(guard, SIGCONT), 0);
        QVERIFY2(GoneWithin(guard, 3000), "the guard did not end");
        break;
    case Hurt::ChildLeavesItsGroupAndEnds: {
        QVERIFY(ReadProcessState(grandchild)->group != ReadProcessState(child)->group);
        QVERIFY(QFile(at(u"end"_qs)).open(QIODevice::WriteOnly));
        const int status = clientEnds();
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(ReadAll(at(u"said"_qs)), QByteArray("exit code 0\n\n"));
        // The run has ended: nothing it left is there any longer, before the client itself ends.
        QVERIFY2(GoneWithin(grandchild, 0), "the child's child outlived the run");
        break;
    }
    default:
        if (hurt == Hurt::ChildLeavesItsGroupClientKilled)
            QVERIFY(ReadProcessState(grandchild)->group != ReadProcessState(child)->group);
        QCOMPARE(::kill(client, SIGKILL), 0);
        clientEnds();
        break;
    }
    QVERIFY2(GoneWithin(child, 2000), "the child outlived the client");
    if (grandchildEnds)
        QVERIFY2(GoneWithin(grandchild, 2000), "the child's own child outlived the client");
}

// The client is a subreaper: what it starts apart from its runs (the browser a link opens, through
// a process that leaves at once) comes back to it, and is reaped once it ends.
void TestGuard::adoptedProcessesThatEndAreReaped()
{
#if !QUORELL_LINUX_EXTRAS
    QSKIP("no subreapers without Linux's extras");
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    QVERIFY(client >= 0);
    if (client == 0) {
        GuardChildren(Local(at(u"guardbin/quorell-guard"_qs)));
        int ends[2];
        if (::pipe(ends) != 0)
            ::_exit(2);
        const pid_t starter = ::fork();
        if (starter == 0) {
            const pid_t browser = ::fork();
            if (browser == 0) {
                ::usleep(100'000);
                ::_exit(0);
            }
            (void)!::write(ends[1], &browser, sizeof browser);
            ::_exit(0);
        }
        pid_t browser = 0;
        const bool read = ::read(ends[0], &browser, sizeof browser) == sizeof browser;
        while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) { }
        if (!read)
            ::_exit(3);
        ::usleep(300'000); // the browser has ended, and waits to be reaped by the client
        if (ReadProcessState(browser)->parent != ::getpid() || !ReadProcessState(browser)->ended)
            ::_exit(4);
        RunCommand("/bin/true", {});
        ::_exit(ReadProcessState(browser) ? 5 : 0);
    }
    int status = 0;
    while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
