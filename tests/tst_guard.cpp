// The child guard and the runner against what a client may inherit or lose: SIGCHLD left
// ignored by whoever started it, a PATH without the usual tools, a guard that has gone. A
// process group is signalled only while it is provably the child's, and the child still ends
// with the client.

#include <QTest>

#include "base/files.h"
#include "support/processes.h"
#include "support/testing.h"
#include "systools/groupend.h"
#include "systools/guard.h"
#include "systools/runner.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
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

int OpenPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether this kernel can signal a group through a pidfd (Linux 6.9).
bool PidfdSignalsGroups()
{
    const pid_t self = ::getpid();
    const UniqueFd pidfd(OpenPidfd(self));
    // Signal 0 only asks (ESRCH: this process leads no group); an unknown flag is EINVAL.
    return pidfd.IsOpen()
        && (::syscall(SYS_pidfd_send_signal, pidfd.Get(), 0, nullptr, kPidfdSignalGroup) == 0
            || errno != EINVAL);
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

// The guards a process runs: its children named "quorell-guard" that have not ended.
std::vector<pid_t> GuardsOf(pid_t parent)
{
    std::vector<pid_t> guards;
    for (const std::string &entry : EntriesOf("/proc")) {
        const QByteArray stat = ReadAll(QString::fromStdString("/proc/" + entry + "/stat"));
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (open > 0 && fields.size() > 1 && fields[1].toInt() == parent && fields[0] != "Z"
            && stat.mid(open + 1, close - open - 1) == "quorell-guard")
            guards.push_back(static_cast<pid_t>(std::atoi(entry.c_str())));
    }
    return guards;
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

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Ending)

class TestGuard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void groupIsEndedOnlyWhileItIsProvablyTheChilds_data();
    void groupIsEndedOnlyWhileItIsProvablyTheChilds();
    void noGroupButTheChildsIsEverSignalled_data();
    void noGroupButTheChildsIsEverSignalled();

private:
    QString at(const QString &relative) const { return dir_.filePath(relative); }
    std::vector<std::string> InFolder(const std::string &script) const
    {
        return { "-c", "cd '" + Local(dir_.path()) + "'; " + script };
    }
    [[noreturn]] void RunAsClient(Setup setup, Ending ending, bool onlyCurlInPath, bool guardGone);

    QTemporaryDir dir_;
};

void TestGuard::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("onlycurl")));
    QVERIFY(WriteFile(at(QStringLiteral("onlycurl/curl")), "#!/bin/sh\nexit 0\n", kExecutable));
}

void TestGuard::groupIsEndedOnlyWhileItIsProvablyTheChilds_data()
{
    QTest::addColumn<GroupSignal>("how");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<GroupEnd>("expected");
    for (const auto &[how, name] : { std::pair { GroupSignal::Best, "through the pidfd, "s },
             std::pair { GroupSignal::StopFirst, "stopped first, "s } }) {
        QTest::newRow((name + "running").c_str()) << how << u"running"_qs << GroupEnd::Killed;
        QTest::newRow((name + "its number taken again").c_str())
            << how << u"number taken"_qs << GroupEnd::NotProvable;
        // Through the pidfd the group is the leader's still, though the leader has ended;
        // by number it is not provably so.
        QTest::newRow((name + "the leader ended, not yet reaped").c_str())
            << how << u"leader ended"_qs
            << (how == GroupSignal::Best ? GroupEnd::Killed : GroupEnd::NotProvable);
    }
}

void TestGuard::groupIsEndedOnlyWhileItIsProvablyTheChilds()
{
    QFETCH(GroupSignal, how);
    QFETCH(QString, situation);
    QFETCH(GroupEnd, expected);
    if (how == GroupSignal::Best && !PidfdSignalsGroups())
        QSKIP("this kernel signals no group through a pidfd (before Linux 6.9)");

    if (situation == u"number taken"_qs) {
        const pid_t child = StartLoneGroup();
        QVERIFY(child > 0);
        const UniqueFd pidfd(OpenPidfd(child));
        QVERIFY(pidfd.IsOpen());
        KillAndReap(child);
        const std::optional<Taker> taker = TakeTheNumber(child);
        QVERIFY(taker.has_value() && taker->pid > 0);
        const auto cleanUp = qScopeGuard([&] { KillAndReap(taker->pid); });
        if (!taker->tookTheNumber)
            QSKIP("the freed number could not be handed to another process here (not root?)");
        QCOMPARE(EndChildGroup({ child, pidfd.Get() }, how), expected);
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
    const UniqueFd pidfd(OpenPidfd(group.leader));
    QVERIFY(pidfd.IsOpen());
    if (situation == u"leader ended"_qs) {
        ::kill(group.leader, SIGTERM);
        QVERIFY(EndedOrGoneWithin(group.leader, 2000));
    }
    QCOMPARE(EndChildGroup({ group.leader, pidfd.Get() }, how), expected);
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

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
