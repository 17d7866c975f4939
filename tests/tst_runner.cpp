#include <QTest>

#include "support/childtestmain.h"
#include "support/processes.h"
#include "support/testing.h"
#include "systools/guard.h"
#include "systools/runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

// QTest columns hold their values as QVariants, so types that addColumn and QFETCH use below need
// a metatype declaration.
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::size_t)
Q_DECLARE_METATYPE(quorell::ChildEnd)

namespace {

// 50 * 1024 * 1024 is 52428800, the byte count that the "flood" script passes to head; the two
// must change together.
constexpr std::size_t kFloodBytes = 50 * 1024 * 1024;

// Builds expected output at its full size in one allocation. Repeat("0123456789abcde\n", 3276800)
// gives 16 * 3276800 = 52428800 bytes.
std::string Repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// With a null new set, pthread_sigmask changes nothing and only fills in the calling thread's
// present mask.
bool SigpipeBlocked()
{
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A signal raised while it is blocked stays pending and is delivered on unblocking. For SIGPIPE
// the default action would then end the test process.
bool SigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Shell words for a process in the background, with redirect, that writes its own id to file
// and sleeps; the script goes on once the file is there.
std::string Recorded(const std::string &file, const std::string &redirect = {})
{
    return "(" + std::string(kReadOwnPid) + "; echo $self > " + file + ".new; mv " + file + ".new "
        + file + "; exec sleep 30)" + redirect + " & while [ ! -e " + file
        + " ]; do sleep 0.01; done";
}

} // namespace

class TestRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void outputIsEveryByteUnchanged_data();
    void outputIsEveryByteUnchanged();
    void floodOnBothStreamsAtOnceDoesNotStall();
    void argumentsArriveLiterally();
    void argumentZeroIsTheProgramAsGiven_data();
    void argumentZeroIsTheProgramAsGiven();
    void argumentWithNulByteIsNotRun();
    void unstartableProgramGivesEmptyOutput_data();
    void unstartableProgramGivesEmptyOutput();
    void howAStartedChildEndedIsReported_data();
    void howAStartedChildEndedIsReported();
    void finishedChildKeepsItsOutputWhenTheRunnerIsLate();
    void whatTheChildLeftBehindEndsWithTheRun_data();
    void whatTheChildLeftBehindEndsWithTheRun();
    void programWithSlashIsUsedAsItStands_data();
    void programWithSlashIsUsedAsItStands();
    void bareNameIsLookedUpInPathOrder_data();
    void bareNameIsLookedUpInPathOrder();
    void inputReachesStandardInput_data();
    void inputReachesStandardInput();
    void childThatStopsReadingInputDoesNotEndTheRun_data();
    void childThatStopsReadingInputDoesNotEndTheRun();
    void withoutInputStandardInputIsTheNullDevice();
    void deadlineKillsChildThatRunsOn_data();
    void deadlineKillsChildThatRunsOn();
    void childWithinDeadlineKeepsItsOutput();
    void deadlineEndsEverythingTheChildStarted_data();
    void deadlineEndsEverythingTheChildStarted();
    void outputPastTheCapIsCutAndTheChildEnded_data();
    void outputPastTheCapIsCutAndTheChildEnded();
    void childEndsWithTheClient_data();
    void childEndsWithTheClient();
    void waitHookIsCalledWhileTheChildRuns_data();
    void waitHookIsCalledWhileTheChildRuns();
    void noDescriptorLeaksIntoChild_data();
    void noDescriptorLeaksIntoChild();

private:
    QString at(const QString &relative) const { return dir_.filePath(relative); }
    // The arguments of /bin/sh running script in the test's folder.
    std::vector<std::string> InFolder(const std::string &script) const
    {
        // The cd happens in the shell, so relative names such as "pids" and "pattern" land in the
        // folder while the test process keeps its own working directory. The single quotes keep
        // blanks in the path together.
        return { "-c", "cd '" + Local(dir_.path()) + "'; " + script };
    }

    // Lives as long as the test object and is deleted with its contents when that object goes.
    QTemporaryDir dir_;
};

// QtTest calls this once before the tests. If a check fails here, none of the tests run, so they
// can rely on these files being there.
void TestRunner::initTestCase()
{
    QVERIFY(dir_.isValid());
    const QDir root(dir_.path());
    // "dirtool/tool" is itself a directory, so a search for "tool" meets a directory of that name.
    // "linktodir" and "linktoexec" start empty and get their links below, and "empty" stays empty.
    for (const QString &sub :
        { QStringLiteral("exec"), QStringLiteral("noexec"), QStringLiteral("dirtool/tool"),
            QStringLiteral("linktodir"), QStringLiteral("linktoexec"), QStringLiteral("empty") })
        QVERIFY(root.mkpath(sub));

    // Both streams carry far more than a pipe holds, and at the same time. A runner that read one
    // to its end before touching the other would leave the script blocked. The final wait keeps
    // the shell alive until the background writer is done as well.
    QVERIFY(WriteFile(at(QStringLiteral("flood")),
        "#!/bin/sh\n"
        "yes stderr-line | head -c 52428800 >&2 &\n"
        "yes 0123456789abcde | head -c 52428800\n"
        "wait\n",
        kExecutable));
    // Ends each argument with a NUL, a byte no argument can contain, so empty arguments and ones
    // with line breaks can still be told apart in the output.
    QVERIFY(WriteFile(at(QStringLiteral("printargs")),
        "#!/bin/sh\nfor argument do printf '%s\\000' \"$argument\"; done\n", kExecutable));
    // The two tools print different words, so the output tells which one ran.
    QVERIFY(WriteFile(at(QStringLiteral("exec/tool")), "#!/bin/sh\necho exec\n", kExecutable));
    QVERIFY(WriteFile(at(QStringLiteral("noexec/tool")), "#!/bin/sh\necho noexec\n", kReadable));
    QVERIFY(WriteFile(at(QStringLiteral("not-executable")), "#!/bin/sh\necho ran\n", kReadable));
    // It has execute permission but neither a "#!" line nor a binary header, so the kernel refuses
    // it with ENOEXEC, "Exec format error".
    QVERIFY(WriteFile(at(QStringLiteral("garbage")), "\x01\x02 not a program\n", kExecutable));
    QVERIFY(QFile::link(at(QStringLiteral("dirtool/tool")), at(QStringLiteral("linktodir/tool"))));
    QVERIFY(QFile::link(at(QStringLiteral("exec/tool")), at(QStringLiteral("linktoexec/tool"))));
}

// Every run, including one killed at its deadline, leaves no zombie behind, and no child but the
// first process of the runs' PID namespace, which stays for the next run.
void TestRunner::cleanup()
{
    QVERIFY(!HasZombieChild());
    for (const QByteArray &name : ChildrenNames())
        QCOMPARE(name, QByteArray("quorell-run"));
}

void TestRunner::outputIsEveryByteUnchanged_data()
{
    QTest::addColumn<std::string>("script");
    QTest::addColumn<std::string>("expected");

    // The s suffix takes the length from the literal, so the NULs count: both the printf and the
    // expected string come to 8 bytes. A plain const char * would end after "A".
    QTest::newRow("NUL and bytes that are not UTF-8")
        << "printf 'A\\000B\\377\\376\\300\\200\\000'"s
        << "A\0B\xff\xfe\xc0\x80\0"s;
    QTest::newRow("blanks and line ends kept") << "printf '  x \\r\\n\\n'"s
                                               << "  x \r\n\n"s;
    QTest::newRow("nothing written") << "exit 0"s
                                     << ""s;
    QTest::newRow("standard error left out") << "printf out; printf err >&2"s
                                             << "out"s;
    // RunCommand hands back the output alone, so a caller cannot see the exit status there; status
    // 3 must not empty the result.
    QTest::newRow("failing exit status keeps the output") << "printf kept; exit 3"s
                                                          << "kept"s;
}

void TestRunner::outputIsEveryByteUnchanged()
{
    QFETCH(std::string, script);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(RunCommand("/bin/sh", { "-c", script })), Shown(expected));
}

void TestRunner::floodOnBothStreamsAtOnceDoesNotStall()
{
    RunOptions options;
    options.deadline = 60s; // a stall fails the test instead of hanging it
    const std::string output = RunCommand(Local(at(QStringLiteral("flood"))), {}, options);
    // The size goes first, as its failure prints two numbers. The contents are then compared with
    // a plain ==, so a mismatch does not print 50 MiB.
    QCOMPARE(output.size(), kFloodBytes);
    QVERIFY(output == Repeat("0123456789abcde\n", kFloodBytes / 16));
}

void TestRunner::argumentsArriveLiterally()
{
    // If any shell came between, "$(touch ran)" and "$HOME" would be replaced, "a;b" split and "*"
    // expanded to file names. The empty string must arrive as an argument of its own and not be
    // dropped.
    const std::vector<std::string> arguments
        = { "two words", "'single quoted'", "\"double quoted\"", "$(touch ran)", "$HOME", "a;b",
              "a && b", "line\nbreak", "", "*", "back\\slash", "-n" };
    std::string expected;
    // Adding the char '\0' appends one NUL; the literal "\0" would append nothing, as it would be
    // read as an empty C string.
    for (const std::string &argument : arguments)
        expected += argument + '\0';
    QCOMPARE(Shown(RunCommand(Local(at(QStringLiteral("printargs"))), arguments)), Shown(expected));
}

void TestRunner::argumentZeroIsTheProgramAsGiven_data()
{
    QTest::addColumn<std::string>("program");
    QTest::newRow("bare name") << "cat"s;
    QTest::newRow("absolute path") << "/bin/cat"s;
}

void TestRunner::argumentZeroIsTheProgramAsGiven()
{
    QFETCH(std::string, program);
    // /proc/self/cmdline holds the reading process's own arguments, each ended by a NUL, so cat
    // prints how it was started. For the bare name that is "cat", not the path at which the search
    // found it.
    QCOMPARE(Shown(RunCommand(program, { "/proc/self/cmdline" })),
        Shown(program + "\0/proc/self/cmdline\0"s));
}

void TestRunner::argumentWithNulByteIsNotRun()
{
    // Arguments reach a program as C strings, so "a\0b" would arrive cut to "a". The run is
    // refused with EINVAL before anything starts, instead of passing on a shortened argument.
    const RunResult result = RunProgram("/bin/sh", { "-c", "printf ran", "a\0b"s });
    QCOMPARE(Shown(result.output), Shown(""));
    QCOMPARE(result.end, ChildEnd::NotStarted);
    QCOMPARE(result.error, EINVAL);
}

void TestRunner::unstartableProgramGivesEmptyOutput_data()
{
    QTest::addColumn<std::string>("program");
    QTest::addColumn<ChildEnd>("end");
    QTest::addColumn<QByteArray>("described");
    // NotExecutable is described together with the system's error text, NotFound without one.
    QTest::newRow("no file at the path") << Local(at(QStringLiteral("nothing-here")))
                                         << ChildEnd::NotFound << QByteArray("not found");
    // A directory has execute bits, but they mean search permission; running it fails with
    // "Permission denied", just as for a file without those bits.
    QTest::newRow("a directory") << Local(dir_.path()) << ChildEnd::NotExecutable
                                 << QByteArray("not executable (Permission denied)");
    QTest::newRow("a file without execute permission")
        << Local(at(QStringLiteral("not-executable"))) << ChildEnd::NotExecutable
        << QByteArray("not executable (Permission denied)");
    QTest::newRow("neither a program nor a script")
        << Local(at(QStringLiteral("garbage"))) << ChildEnd::NotExecutable
        << QByteArray("not executable (Exec format error)");
    QTest::newRow("empty program name") << ""s << ChildEnd::NotFound << QByteArray("not found");
    // Cut at its NUL, this name would be /bin/cat, which exists. It has to count as not found.
    QTest::newRow("program name with a NUL byte")
        << "/bin/cat\0junk"s << ChildEnd::NotFound << QByteArray("not found");
    QTest::newRow("bare name in no PATH directory")
        << "quorell-no-such-tool"s << ChildEnd::NotFound << QByteArray("not found");
}

void TestRunner::unstartableProgramGivesEmptyOutput()
{
    QFETCH(std::string, program);
    QFETCH(ChildEnd, end);
    QFETCH(QByteArray, described);
    // The argument is a file that cat would print, so if a row started cat by mistake the output
    // would not be empty.
    const RunResult result = RunProgram(program, { "/proc/self/cmdline" });
    QCOMPARE(Shown(result.output), Shown(""));
    QCOMPARE(result.end, end);
    QCOMPARE(Shown(DescribeEnd(result, {})), described);
}

// What a log is told of each way a started child ends.
void TestRunner::howAStartedChildEndedIsReported_data()
{
    QTest::addColumn<std::string>("script");
    QTest::addColumn<ChildEnd>("end");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("described");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("exit code 0") << "printf out"s << ChildEnd::Exited << 0
                                 << QByteArray("exit code 0") << QByteArray("out");
    // The only row that writes to standard error; its text is longer than the bound set in the
    // test, so the cut shows.
    QTest::newRow("exit code 3, output kept")
        << "printf out; printf 'why it failed' >&2; exit 3"s << ChildEnd::Exited << 3
        << QByteArray("exit code 3") << QByteArray("out");
    // The shell sends the signal to itself. For a signalled child the status column holds the
    // signal number, 15 for SIGTERM, not an exit code.
    QTest::newRow("ended by a signal of its own")
        << "printf out; kill -TERM $$"s << ChildEnd::Signalled << int(SIGTERM)
        << QByteArray("signal 15") << QByteArray("out");
    // A run that passes its deadline loses the "out" it had already written, while the next row,
    // past its cap, keeps the bytes up to the cap.
    QTest::newRow("past its deadline")
        << "printf out; exec sleep 30"s << ChildEnd::PastDeadline << 0
        << QByteArray("passed its deadline of 300 ms") << QByteArray("");
    QTest::newRow("past its output cap")
        << "exec yes"s << ChildEnd::PastOutputCap << 0
        << QByteArray("passed its output cap of 4 bytes") << QByteArray("y\ny\n");
}

void TestRunner::howAStartedChildEndedIsReported()
{
    QFETCH(std::string, script);
    QFETCH(ChildEnd, end);
    QFETCH(int, status);
    QFETCH(QByteArray, described);
    QFETCH(QByteArray, output);
    RunOptions options;
    options.deadline = 300ms;
    // "out" is 3 bytes and fits. The endless "y\n" lines of yes are cut after 4 bytes, which
    // leaves "y\ny\n".
    options.maxOutput = 4;
    // Of "why it failed" the first 5 bytes stay, "why i".
    options.keepErrorOutput = 5;
    const RunResult result = RunProgram("/bin/sh", { "-c", script }, options);
    QCOMPARE(result.end, end);
    QCOMPARE(result.status, status);
    // The texts for the deadline and the cap name their limits, "300 ms" and "4 bytes", so the
    // options of the run go in with the result.
    QCOMPARE(Shown(DescribeEnd(result, options)), described);
    QCOMPARE(Shown(result.output), output);
    QCOMPARE(Shown(result.path), Shown("/bin/sh"));
    // Standard error is kept up to its bound, for the log only.
    QCOMPARE(Shown(result.errorOutput), Shown(status == 3 ? "why i" : ""));
    // Just the deadline row has a real lower bound; for the others any duration from zero up will
    // do.
    QVERIFY(result.duration >= (end == ChildEnd::PastDeadline ? 300ms : 0ms));
    // outputBytes may be more than what was kept, for instance when output was cut or dropped, but
    // not less.
    QVERIFY(result.outputBytes >= result.output.size());
}

// A child that has ended keeps its output, however late the runner comes back to it: here the
// runner is held up well past the deadline, as when the client is stopped (Ctrl+Z) or the
// machine is busy, while the child ends early on.
void TestRunner::finishedChildKeepsItsOutputWhenTheRunnerIsLate()
{
    RunOptions options;
    options.deadline = 300ms;
    bool heldUp = false;
    // std::exchange returns the old value, so just the first call sleeps. The child ends after
    // about 100 ms, and the runner gets control back after 1000 ms, when the 300 ms deadline is
    // long past.
    options.whileWaiting = [&heldUp] {
        if (!std::exchange(heldUp, true))
            QThread::msleep(1000);
    };
    const RunResult result = RunProgram("/bin/sh", { "-c", "sleep 0.1; printf 'UUID-1'" }, options);
    // Without this check the test would also pass if the hook was not called and the runner was
    // not late at all.
    QVERIFY(heldUp);
    QCOMPARE(result.end, ChildEnd::Exited);
    QCOMPARE(Shown(result.output), Shown("UUID-1"));
}

// Once the child has ended, whatever it started goes with it: in the foreground holding the
// pipe, or in the background away from it. The run ends with the child, not at the deadline.
void TestRunner::whatTheChildLeftBehindEndsWithTheRun_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::newRow("the child is gone, its grandchild holds the pipe")
        << QByteArray::fromStdString("printf partial; " + Recorded("pids") + "; exit 0");
    QTest::newRow("the child is gone, its grandchild runs on away from the pipe")
        << QByteArray::fromStdString(
               "printf partial; (" + Recorded("pids", " >/dev/null 2>&1") + "); exit 0");
}

void TestRunner::whatTheChildLeftBehindEndsWithTheRun()
{
    QFETCH(QByteArray, script);
    const QString pids = at(QStringLiteral("pids"));
    // A file left by an earlier row would name a process that is already gone, and the last check
    // would pass without testing anything.
    QFile::remove(pids);
    RunOptions options;
    options.deadline = 10s;
    QElapsedTimer timer;
    timer.start();
    const RunResult result = RunProgram("/bin/sh", InFolder(script.toStdString()), options);
    // 2 s is well under both the 10 s deadline and the 30 s sleep, so a run that waited for either
    // fails here.
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(result.end, ChildEnd::Exited);
    QCOMPARE(Shown(result.output), Shown("partial"));

    QFile file(pids);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // toInt gives 0 for text that is not a number, which the next check turns into a failure.
    const pid_t grandchild = file.readAll().trimmed().toInt();
    QVERIFY(grandchild > 0);
    QVERIFY2(GoneWithin(grandchild, 2000), "a grandchild outlived the run");
}

void TestRunner::programWithSlashIsUsedAsItStands_data()
{
    QTest::addColumn<std::string>("program");
    const QString tool = at(QStringLiteral("exec/tool"));
    QTest::newRow("absolute path") << Local(tool);
    // The relative form still ends in "exec/tool", so it has a slash and counts as a path, not as
    // a name to search for.
    QTest::newRow("relative path") << Local(QDir::current().relativeFilePath(tool));
}

void TestRunner::programWithSlashIsUsedAsItStands()
{
    QFETCH(std::string, program);
    PathGuard guard;
    // PATH now leads only to the tool that cannot be executed. If the program were looked up
    // there, "exec\n" would not come back.
    qputenv("PATH", QFile::encodeName(at(QStringLiteral("noexec"))));
    QCOMPARE(FindProgram(program), program);
    QCOMPARE(Shown(RunCommand(program, {})), Shown("exec\n"));
}

void TestRunner::bareNameIsLookedUpInPathOrder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("foundIn");
    QTest::addColumn<std::string>("expected");

    // Builds a PATH from folder names and keeps an empty name as an empty entry: { "", "", "exec",
    // "" } becomes "::", the full path of exec, then ":".
    const auto dirs = [this](std::initializer_list<const char *> names) {
        QStringList list;
        for (const char *name : names)
            list << (*name ? at(QString::fromLatin1(name)) : QString());
        return list.join(QLatin1Char(':'));
    };
    // The search stops at noexec/tool although exec/tool further on could run, so the name is
    // found but the output stays empty.
    QTest::newRow("non-executable file ends the search")
        << dirs({ "noexec", "exec" }) << at(QStringLiteral("noexec")) << ""s;
    QTest::newRow("directory of that name is passed over")
        << dirs({ "dirtool", "exec" }) << at(QStringLiteral("exec")) << "exec\n"s;
    QTest::newRow("symlink to a directory is passed over")
        << dirs({ "linktodir", "exec" }) << at(QStringLiteral("exec")) << "exec\n"s;
    QTest::newRow("symlink to a program is followed")
        << dirs({ "linktoexec", "noexec" }) << at(QStringLiteral("linktoexec")) << "exec\n"s;
    // By long custom an empty PATH entry means the current directory; this lookup skips it.
    QTest::newRow("empty entries are passed over")
        << dirs({ "", "", "exec", "" }) << at(QStringLiteral("exec")) << "exec\n"s;
    QTest::newRow("missing directory is passed over")
        << dirs({ "missing", "exec" }) << at(QStringLiteral("exec")) << "exec\n"s;
    QTest::newRow("name in no directory") << dirs({ "empty", "missing" }) << QString() << ""s;
    QTest::newRow("empty PATH") << QString() << QString() << ""s;
}

void TestRunner::bareNameIsLookedUpInPathOrder()
{
    QFETCH(QString, path);
    QFETCH(QString, foundIn);
    QFETCH(std::string, expected);

    PathGuard guard;
    qputenv("PATH", QFile::encodeName(path));
    // An empty foundIn stands for "not found", for which FindProgram returns an empty string and
    // not a bare "/tool".
    QCOMPARE(Shown(FindProgram("tool")), Shown(foundIn.isEmpty() ? ""s : Local(foundIn) + "/tool"));
    QCOMPARE(Shown(RunCommand("tool", {})), Shown(expected));
}

void TestRunner::inputReachesStandardInput_data()
{
    QTest::addColumn<std::string>("input");
    // cat reads until end of file, so even with no bytes to send its input has to be closed for
    // the run to end.
    QTest::newRow("empty") << ""s;
    QTest::newRow("binary with NUL") << "a\0\xff\r\nb"s;
    // Much more than the pipes hold in either direction. cat stops reading once its output pipe is
    // full, so the runner has to read output while it still writes input, or both would wait for
    // each other.
    QTest::newRow("several megabytes") << Pattern(8 * 1024 * 1024 + 7);
}

void TestRunner::inputReachesStandardInput()
{
    QFETCH(std::string, input);
    RunOptions options;
    options.input = input;
    const std::string output = RunCommand("/bin/cat", {}, options);
    QCOMPARE(output.size(), input.size());
    QVERIFY(output == input);
}

void TestRunner::childThatStopsReadingInputDoesNotEndTheRun_data()
{
    QTest::addColumn<std::string>("program");
    QTest::addColumn<std::vector<std::string>>("arguments");
    QTest::addColumn<bool>("callerBlocksSigpipe");
    QTest::addColumn<std::string>("expected");

    const std::string input = Pattern(16);
    QTest::newRow("exits without reading")
        << "/bin/sh"s << std::vector<std::string> { "-c", "exit 0" } << false << ""s;
    // Expects the first 10 bytes of a 16-byte pattern, while the child is fed 8 MiB; this works
    // because Pattern must begin the same way at either size.
    QTest::newRow("reads a little and exits")
        << "/usr/bin/head"s << std::vector<std::string> { "-c", "10" } << false
        << input.substr(0, 10);
    QTest::newRow("exits without reading, SIGPIPE already blocked by the caller")
        << "/bin/sh"s << std::vector<std::string> { "-c", "exit 0" } << true << ""s;
}

void TestRunner::childThatStopsReadingInputDoesNotEndTheRun()
{
    QFETCH(std::string, program);
    QFETCH(std::vector<std::string>, arguments);
    QFETCH(bool, callerBlocksSigpipe);
    QFETCH(std::string, expected);

    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (callerBlocksSigpipe)
        pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    // Runs on each way out, a failed check included, so a blocked SIGPIPE does not carry over into
    // later tests. Unblocking a signal that was not blocked changes nothing.
    const auto unblock = qScopeGuard([&] { pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr); });

    RunOptions options;
    // Too much for the pipe to take in, so the runner is still writing when the reader goes away
    // and its write meets a closed pipe.
    options.input = Pattern(8 * 1024 * 1024);
    QCOMPARE(Shown(RunCommand(program, arguments, options)), Shown(expected));
    // The runner may change the mask during the run, but must leave it as the caller had it.
    QCOMPARE(SigpipeBlocked(), callerBlocksSigpipe);
    QVERIFY(!SigpipePending());
}

void TestRunner::withoutInputStandardInputIsTheNullDevice()
{
    // The test's own standard input becomes a pipe that never ends, so a child that inherited
    // it would show a pipe and hang in cat.
    int never[2];
    QVERIFY(::pipe(never) == 0);
    // Keeps the real standard input, so that it can be put back when the test ends.
    const int savedInput = ::dup(STDIN_FILENO);
    QVERIFY(savedInput >= 0);
    // The write end stays open in never[1], so a read from this pipe waits and gets no end of
    // file.
    QVERIFY(::dup2(never[0], STDIN_FILENO) == STDIN_FILENO);
    const auto restore = qScopeGuard([&] {
        ::dup2(savedInput, STDIN_FILENO);
        ::close(savedInput);
        ::close(never[0]);
        ::close(never[1]);
    });

    QCOMPARE(Shown(RunCommand("/usr/bin/readlink", { "/proc/self/fd/0" })), Shown("/dev/null\n"));

    RunOptions options;
    options.deadline = 5s;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(Shown(RunCommand("/bin/cat", {}, options)), Shown(""));
    // The output alone proves little: a cat that hung would be killed at 5 s and give an empty
    // result too. The time tells the two cases apart.
    QVERIFY2(timer.elapsed() < 2000, "cat waited for input");
}

void TestRunner::deadlineKillsChildThatRunsOn_data()
{
    QTest::addColumn<std::string>("program");
    QTest::addColumn<std::vector<std::string>>("arguments");
    QTest::addColumn<bool>("withInput");

    QTest::newRow("silent sleeper") << "/bin/sleep"s << std::vector<std::string> { "30" } << false;
    // "partial" reaches the pipe before the deadline, but the expected result is empty, as a run
    // past its deadline gives no output.
    QTest::newRow("writes, then sleeps")
        << "/bin/sh"s << std::vector<std::string> { "-c", "printf partial; exec /bin/sleep 30" }
        << false;
    // The output pipe reaches its end at once while the process lives on, so the deadline must
    // still be kept after the last byte was read.
    QTest::newRow("closes its output, then sleeps")
        << "/bin/sh"s << std::vector<std::string> { "-c", "exec >&- 2>&-; exec /bin/sleep 30" }
        << false;
    // 4 MiB do not fit into the pipe and sleep does not read, so a runner that blocked in its
    // write would miss the deadline.
    QTest::newRow("never reads its input")
        << "/bin/sleep"s << std::vector<std::string> { "30" } << true;
}

void TestRunner::deadlineKillsChildThatRunsOn()
{
    QFETCH(std::string, program);
    QFETCH(std::vector<std::string>, arguments);
    QFETCH(bool, withInput);

    RunOptions options;
    options.deadline = 300ms;
    if (withInput)
        options.input = Pattern(4 * 1024 * 1024);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(Shown(RunCommand(program, arguments, options)), Shown(""));
    const qint64 elapsed = timer.elapsed();
    // The child may not be killed early. The upper bound below leaves 500 ms for killing and
    // collecting it.
    QVERIFY2(elapsed >= 300, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < 800, qPrintable(QString::number(elapsed)));
    // A run cut off while input was still being written has to restore the signal mask as well.
    QCOMPARE(SigpipeBlocked(), false);
}

void TestRunner::childWithinDeadlineKeepsItsOutput()
{
    RunOptions options;
    options.deadline = 5s;
    QCOMPARE(Shown(RunCommand("/bin/sh", { "-c", "printf 'in time'" }, options)), Shown("in time"));

    // A child that closes its output and ends a little later, still within the deadline,
    // keeps what it wrote, and its end is seen when it comes.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(
        Shown(RunCommand("/bin/sh", { "-c", "printf early; exec >&- 2>&-; sleep 0.2" }, options)),
        Shown("early"));
    // The child ends after about 200 ms. A runner that took the closed output as a reason to wait
    // out the deadline would need 5 s.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
}

void TestRunner::deadlineEndsEverythingTheChildStarted_data()
{
    QTest::addColumn<QByteArray>("script");
    // Each script writes the process ids of its grandchildren to "pids".
    QTest::newRow("a grandchild holds the pipe while the child runs on")
        << QByteArray::fromStdString(Recorded("pids") + "; exec sleep 30");
    QTest::newRow("a grandchild runs on in the background, away from the pipe")
        << QByteArray::fromStdString(
               "(" + Recorded("pids", " >/dev/null 2>&1") + "); exec sleep 30");
}

void TestRunner::deadlineEndsEverythingTheChildStarted()
{
    QFETCH(QByteArray, script);
    const QString pids = at(QStringLiteral("pids"));
    QFile::remove(pids);

    RunOptions options;
    options.deadline = 300ms;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(Shown(RunCommand("/bin/sh", InFolder(script.toStdString()), options)), Shown(""));
    const qint64 elapsed = timer.elapsed();
    // At the deadline, not when the grandchild's 30 s are up; room for a loaded machine.
    QVERIFY2(elapsed >= 300 && elapsed < 2000, qPrintable(QString::number(elapsed)));

    QFile file(pids);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t grandchild = file.readAll().trimmed().toInt();
    QVERIFY(grandchild > 0);
    QVERIFY2(GoneWithin(grandchild, 2000), "a grandchild outlived the deadline");
}

void TestRunner::outputPastTheCapIsCutAndTheChildEnded_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<std::size_t>("expectedSize");
    QTest::addColumn<bool>("runsToItsEnd"); // the child is not ended, and writes "finished"
    QTest::addColumn<bool>("writerRecorded"); // the writer's process id is in "pids"
    constexpr std::size_t kCap = 1024 * 1024;
    // "pattern" holds 2 MiB of every byte value; the child prints part of it, or all of it
    // and then more without end.
    QTest::newRow("below the cap: whole")
        << QByteArray("head -c 1000 pattern; : > finished") << std::size_t(1000) << true << false;
    QTest::newRow("exactly the cap: whole, and the child goes on")
        << QByteArray("head -c 1048576 pattern; sleep 0.1; : > finished") << kCap << true << false;
    QTest::newRow("one byte past the cap: cut")
        << QByteArray("head -c 1048577 pattern") << kCap << false << false;
    QTest::newRow("without end: cut")
        << QByteArray("cat pattern; exec yes") << kCap << false << false;
    QTest::newRow("without end from a grandchild: cut") << QByteArray("sh -c '") + kReadOwnPid
            + "; echo $self > pids; cat pattern; exec yes' & wait"
                                                        << kCap << false << true;
}

void TestRunner::outputPastTheCapIsCutAndTheChildEnded()
{
    QFETCH(QByteArray, script);
    QFETCH(std::size_t, expectedSize);
    QFETCH(bool, runsToItsEnd);
    QFETCH(bool, writerRecorded);
    const std::string pattern = Pattern(2 * 1024 * 1024);
    // Left over from an earlier row, it would make a child that was ended look as if it had
    // finished.
    QFile::remove(at(QStringLiteral("finished")));
    QVERIFY(
        WriteFile(at(QStringLiteral("pattern")), QByteArray::fromStdString(pattern), kReadable));
    const QString pids = at(QStringLiteral("pids"));
    QFile::remove(pids);

    RunOptions options;
    options.deadline = 20s; // the cap, not the deadline, must end the endless ones
    options.maxOutput = 1024 * 1024;
    QElapsedTimer timer;
    timer.start();
    const std::string output = RunCommand("/bin/sh", InFolder(script.toStdString()), options);
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(output.size(), expectedSize);
    // What is kept is the start of the output, without a gap or a changed byte up to the cut.
    QVERIFY(output == pattern.substr(0, expectedSize));
    // "finished" is written by the script's last command, so it exists only if the child got that
    // far.
    if (runsToItsEnd)
        QVERIFY2(QFile::exists(at(QStringLiteral("finished"))), "the child was ended");
    // Nothing is left writing into a pipe no one reads.
    if (writerRecorded) {
        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(GoneWithin(file.readAll().trimmed().toInt(), 2000), "the writer outlived the cap");
    }
}

void TestRunner::childEndsWithTheClient_data()
{
    QTest::addColumn<int>("signal"); // 0: the client leaves through std::_Exit
    QTest::addColumn<bool>("guarded"); // the client has its guard program, as the real one does
    QTest::newRow("terminated, as at logout") << int(SIGTERM) << false;
    QTest::newRow("interrupted, as by Ctrl-C") << int(SIGINT) << false;
    QTest::newRow("hung up, as when its terminal closes") << int(SIGHUP) << false;
    QTest::newRow("left through _Exit, as by the error report's End program") << 0 << false;
    QTest::newRow("killed outright, as by the out-of-memory killer") << int(SIGKILL) << true;
    QTest::newRow("crashed") << int(SIGSEGV) << true;
}

// A child leads a group of its own, out of reach of the signals sent to the client's group:
// whatever ends the client must end the child, and what the child started, too.
void TestRunner::childEndsWithTheClient()
{
    QFETCH(int, signal);
    QFETCH(bool, guarded);
    const QString pids = at(QStringLiteral("pids"));
    QFile::remove(pids);
    QFile::remove(pids + QStringLiteral(".done"));
    QFile::remove(at(QStringLiteral("kid")));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t client = ::fork();
    QVERIFY(client >= 0);
    if (client == 0) {
        // As in the client; QtTest has handlers of its own for these.
        for (const int ending : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV })
            std::signal(ending, SIG_DFL);
        const rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);
        GuardChildren(guarded ? GuardProgram() : std::string());
        RunOptions options;
        options.deadline = 20s;
        if (signal == 0) {
            options.whileWaiting = [&pids] {
                if (QFile::exists(pids + QStringLiteral(".done"))) {
                    EndRunningChild();
                    std::_Exit(0);
                }
            };
        }
        RunCommand("/bin/sh",
            InFolder(std::string(kReadOwnPid) + "; " + Recorded("kid")
                + "; echo $self $(cat kid) > pids.new; mv pids.new pids; exec sleep 30"),
            options);
        ::_exit(0);
    }
    QElapsedTimer started;
    started.start();
    while (!QFile::exists(pids) && started.elapsed() < 5000)
        QThread::msleep(5);
    QFile file(pids);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> ids = file.readAll().simplified().split(' ');
    QCOMPARE(ids.size(), 2);
    const pid_t child = ids[0].toInt(), grandchild = ids[1].toInt();
    QVERIFY(child > 0 && grandchild > 0);
    if (signal != 0)
        QCOMPARE(::kill(client, signal), 0);
    else
        QVERIFY(QFile(pids + QStringLiteral(".done")).open(QIODevice::WriteOnly));

    int status = 0;
    while (::waitpid(client, &status, 0) < 0 && errno == EINTR) { }
    if (signal != 0) {
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), signal);
    } else {
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    QVERIFY2(GoneWithin(child, 2000), "the child outlived the client");
    QVERIFY2(GoneWithin(grandchild, 2000), "the child's own child outlived the client");
}

void TestRunner::waitHookIsCalledWhileTheChildRuns_data()
{
    QTest::addColumn<std::string>("script");
    QTest::addColumn<bool>("withDeadline");
    QTest::newRow("silent child") << "sleep 0.4"s << false;
    QTest::newRow("silent child, with a deadline") << "sleep 0.4"s << true;
    // The pipe is at its end almost at once, yet the hook must go on being called until the child
    // itself ends.
    QTest::newRow("child with its output closed") << "exec >&- 2>&-; sleep 0.4"s << false;
}

void TestRunner::waitHookIsCalledWhileTheChildRuns()
{
    QFETCH(std::string, script);
    QFETCH(bool, withDeadline);

    int calls = 0;
    RunOptions options;
    options.whileWaiting = [&calls] { ++calls; };
    if (withDeadline)
        options.deadline = 10s;
    // With its output closed the script's second printf has nowhere to write, so "before" is all
    // that arrives. The expected text is chosen by looking for ">&-" in the script.
    QCOMPARE(Shown(RunCommand(
                 "/bin/sh", { "-c", "printf before; " + script + "; printf after" }, options)),
        Shown(script.find(">&-") == std::string::npos ? "beforeafter" : "before"));
    // About every 20 ms over 400 ms; generous bounds, as a loaded machine runs late.
    QVERIFY2(calls >= 8 && calls <= 25, qPrintable(QString::number(calls)));

    // Quick children are not held up until the hook is due: fifty of them take far less
    // than fifty hook intervals.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 50; ++i)
        QCOMPARE(Shown(RunCommand("/bin/echo", { "quick" }, options)), Shown("quick\n"));
    // If each run waited out one hook interval, fifty would take 50 * 20 = 1000 ms, past this
    // bound.
    QVERIFY2(timer.elapsed() < 800, qPrintable(QString::number(timer.elapsed())));
}

void TestRunner::noDescriptorLeaksIntoChild_data()
{
    QTest::addColumn<bool>("withInput");
    QTest::newRow("standard input from the null device") << false;
    QTest::newRow("standard input from a pipe") << true;
}

void TestRunner::noDescriptorLeaksIntoChild()
{
    QFETCH(bool, withInput);

    // Inheritable on purpose, and far above the descriptors ls opens for itself.
    const int plain = ::open("/dev/null", O_RDONLY);
    QVERIFY(plain >= 0);
    // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so a plain
    // fork and exec would hand this descriptor to the child.
    const int inheritable = ::fcntl(plain, F_DUPFD, 100);
    ::close(plain);
    QVERIFY(inheritable >= 100);
    const auto closeIt = qScopeGuard([&] { ::close(inheritable); });

    RunOptions options;
    // ls does not read it; setting an input gives the run one more pipe whose ends could leak.
    if (withInput)
        options.input = "unread"s;
    // /proc/self/fd has one entry per open descriptor of the process that reads it, so ls lists
    // its own, one number per line.
    const QStringList open
        = QString::fromStdString(RunCommand("/bin/ls", { "/proc/self/fd" }, options))
              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!open.contains(QString::number(inheritable)), qPrintable(open.join(QLatin1Char(' '))));
    // 0, 1 and 2, and at most the one ls reads the directory through.
    QVERIFY(open.contains(QStringLiteral("0")) && open.contains(QStringLiteral("1"))
        && open.contains(QStringLiteral("2")));
    // The limit also catches descriptors the test did not open itself, such as pipe ends of the
    // runner that stayed open in the child.
    QVERIFY2(open.size() <= 4, qPrintable(open.join(QLatin1Char(' '))));
}

// The class with Q_OBJECT is defined in a .cpp file, so the code moc generates for it has to be
// included after the definition.
QUORELL_CHILD_TEST_MAIN(TestRunner)
#include "tst_runner.moc"
