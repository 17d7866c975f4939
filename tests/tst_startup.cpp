// The client started as its users start it: a process of its own, from a folder of its own.
// A copy of this test program stands in for the client's executable; started with
// "--as-client" it runs the client's main() and answers its windows as a user would.

#include "base/platform.h"
#include "base/settings.h"
#include "gui/client.h"
#include "gui/entry1.h"
#include "gui/masterpass.h"
#include "signin/transport.h"
#include "store/store.h"
#include "support/guimain.h"
#include "support/guitest.h"
#include "support/processes.h"
#include "support/testing.h"
#include "support/toolfixture.h"
#include "systools/runner.h"

#include <quorell/buildsettings.h>

#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

namespace {

constexpr char kAsClient[] = "--as-client";
constexpr int kSkippedHere = 77;

// ---- The client side: runs in the started copy. ----

void Say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Answers every window the client opens, and reports what it showed on standard output:
// the password dialog and the input box get the password, message boxes OK, the error
// report Continue. Once the main window shows, presses Proceed with a code and closes the
// window, or, in "abort-after-gate", says how the process may be dumped and aborts.
void AnswerAsAUser(const QString &mode, const QString &password)
{
    auto *answerer = new DialogAnswerer; // for the whole run
    answerer->password = password;
    answerer->retype = password;
    answerer->seen = [](QWidget *modal) {
        if (IsMessage(modal)) {
            const bool report = modal->objectName() == u"errorReport"_qs;
            Say((report ? u"report: "_qs : u"message: "_qs) + ModalText(modal));
        }
    };
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [mode] {
        if (QApplication::activeModalWidget() != nullptr || Form1 == nullptr || !Form1->isVisible())
            return;
        auto *proceed = Find<QPushButton>(Form1, "Button1");
        static bool pressed = false;
        if (pressed) {
            // Once the cool-down is over, the window closes and the client ends.
            if (proceed->isEnabled())
                Form1->close();
            return;
        }
        pressed = true;
        if (mode == u"abort-after-gate"_qs) {
            rlimit core {};
            ::getrlimit(RLIMIT_CORE, &core);
            Say(u"gate passed; dumpable %1, core limit %2"_qs.arg(::prctl(PR_GET_DUMPABLE))
                    .arg(core.rlim_cur));
            std::abort();
        }
        Find<QLineEdit>(Form1, "ovxcode")->setText(u"ab-1234"_qs);
        // Queued: the press runs its own loop while it waits, and this timer does not fire
        // again until its call has returned.
        QMetaObject::invokeMethod(
            proceed,
            [proceed] {
                proceed->click();
                Say(u"pressed"_qs);
            },
            Qt::QueuedConnection);
    });
    timer->start(10);
}

// Makes /proc empty for this process alone: the running executable can then not be found.
bool HideProc()
{
    return ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// Hides Qt's platform plugins for this process alone, as a machine without qt6-qpa-plugins
// has none of them.
bool HidePlatformPlugins()
{
    const QByteArray plugins
        = QFile::encodeName(QLibraryInfo::path(QLibraryInfo::PluginsPath) + u"/platforms"_qs);
    return ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("none", plugins.constData(), "tmpfs", 0, nullptr) == 0;
}

// argv: --as-client MODE PASSWORD FOLDER [ARGUMENT...], where MODE is press, abort-after-gate,
// abort-at-once, hidden-proc or hidden-plugins, FOLDER the current directory to work in, and
// the ARGUMENTs the client's command line.
int RunAsClient(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[2]);
    const QString password = QString::fromLocal8Bit(argv[3]);
    if (::chdir(argv[4]) != 0)
        return 2;
    if (mode == u"abort-at-once"_qs)
        std::abort();
    if ((mode == u"hidden-proc"_qs && !HideProc())
        || (mode == u"hidden-plugins"_qs && !HidePlatformPlugins()))
        return kSkippedHere;
    std::vector<char *> clientArgv { argv[0] };
    clientArgv.insert(clientArgv.end(), argv + 5, argv + argc);
    clientArgv.push_back(nullptr);
    int clientArgc = argc - 4;
    return ClientMain(
        clientArgc, clientArgv.data(), build::Values(), [&] { AnswerAsAUser(mode, password); });
}

// ---- The test side. ----

bool WriteBytes(const std::string &path, const std::string &content, bool executable)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written && (!executable || ::chmod(path.c_str(), 0755) == 0);
}

// The client's folder: a copy of this program as "quorell", and the guard and the helpers
// beside it.
bool MakeClientFolder(const std::string &folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return !error && std::filesystem::copy_file("/proc/self/exe", folder + "/quorell", error)
        && !error && std::filesystem::copy_file(GuardProgram(), folder + "/quorell-guard", error)
        && !error
        && WriteBytes(folder + "/quorell-identity",
            "#!/bin/sh\nprintf '<key>IOPlatformUUID</key><string>UUID-FROM-ITS-FOLDER</string>'\n",
            true)
        && WriteBytes(folder + "/quorell-profiler", "#!/bin/sh\nexit 0\n", true);
}

// The standard output of program, started as a launcher starts the client (not through the
// client's own runner, whose PID namespace gives a program numbers that the machine's /proc
// does not know: LeakSanitizer, in a sanitizer build, reads its own there by number); ended
// after a minute.
std::string OutputOf(const std::string &program, const std::vector<std::string> &arguments)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char *> argv { const_cast<char *>(program.c_str()) };
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started
        = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    QElapsedTimer waited;
    waited.start();
    for (pollfd ready { out[0], POLLIN, 0 }; started;) {
        const qint64 left = 60000 - waited.elapsed();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        char chunk[4096];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            break;
        if (got > 0)
            output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    while (started && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    return output;
}

// Starts the copy in folder as the client, bounded in time, and gives what it reported.
QStringList StartClientIn(const std::string &folder, const char *mode, const std::string &cwd)
{
    const std::string output = OutputOf(folder + "/quorell", { kAsClient, mode, "secret", cwd });
    return QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
}

// Raises this process's core file limit as far as it goes, for its children, and puts it
// back afterwards.
class CoreLimitRaised {
public:
    CoreLimitRaised()
    {
        ::getrlimit(RLIMIT_CORE, &saved_);
        rlimit raised { RLIM_INFINITY, RLIM_INFINITY };
        if (::setrlimit(RLIMIT_CORE, &raised) != 0) {
            raised.rlim_cur = saved_.rlim_max;
            raised.rlim_max = saved_.rlim_max;
            ::setrlimit(RLIMIT_CORE, &raised);
        }
    }
    ~CoreLimitRaised() { ::setrlimit(RLIMIT_CORE, &saved_); }
    CoreLimitRaised(const CoreLimitRaised &) = delete;
    CoreLimitRaised &operator=(const CoreLimitRaised &) = delete;

private:
    rlimit saved_ {};
};

bool HasCoreFile(const std::string &directory)
{
    const std::vector<std::string> names = EntriesOf(directory);
    return std::any_of(names.begin(), names.end(),
        [](const std::string &name) { return name.rfind("core", 0) == 0; });
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void clientInAFolderNamedInAnyBytesKeepsEverythingThere();
    void crashAfterTheGateLeavesNoCoreFile();
    void startEndsThroughTheErrorReportWhenItsFolderIsUnknown();
    void waylandSessionUsesItsXServer_data();
    void waylandSessionUsesItsXServer();
    void withoutASessionBusNoneIsStarted_data();
    void withoutASessionBusNoneIsStarted();
    void withoutADisplayItSaysSoInALine_data();
    void withoutADisplayItSaysSoInALine();
    void versionAndHelpNeedNoDisplay_data();
    void versionAndHelpNeedNoDisplay();
    void missingPackageIsNamed_data();
    void missingPackageIsNamed();

private:
    QTemporaryDir dir;
    std::string root;
};

void TestStartup::initTestCase()
{
    QVERIFY(dir.isValid());
    root = QFile::encodeName(dir.path()).toStdString();
}

// QTemporaryDir cannot name the folder whose name is not UTF-8, so it could not remove it.
void TestStartup::cleanupTestCase()
{
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TestStartup::clientInAFolderNamedInAnyBytesKeepsEverythingThere()
{
    // Latin-1 "café", a lone 0xFF and a space: no UTF-8 text names this folder.
    const std::string folder = root + "/caf\xe9 \xff";
    const std::string elsewhere = root + "/elsewhere";
    QVERIFY(MakeClientFolder(folder));
    QVERIFY(std::filesystem::create_directory(elsewhere));
    const bool rootStoreBefore = std::filesystem::exists("/ovx-qrl.pwd");
    ToolFixture tools;
    QVERIFY(tools.ok);

    // First start: the password is set, and the store is written into the client's folder.
    const QStringList first = StartClientIn(folder, "press", elsewhere);
    QCOMPARE(first, (QStringList { u"message: ok"_qs, u"pressed"_qs }));
    QVERIFY(tools.CurlRequest().contains("dqrl=ab-1234,2,UUID-FROM-ITS-FOLDER,"));
    const Settings build = build::SettingsFor("/");
    std::string stored;
    {
        FILE *file = std::fopen((folder + "/ovx-qrl.pwd").c_str(), "rb");
        QVERIFY(file != nullptr);
        char buffer[64];
        stored.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
    }
    QCOMPARE(stored, PasswordDigest(build.passwordKey, "secret"));

    // Second start: the store is found there and the password checked against it.
    QFile::remove(tools.Path("curl-args"));
    const QStringList second = StartClientIn(folder, "press", elsewhere);
    QCOMPARE(second, (QStringList { u"message: ok"_qs, u"pressed"_qs }));
    QVERIFY(tools.CurlRequest().contains("dqrl=ab-1234,2,UUID-FROM-ITS-FOLDER,"));

    // Nothing was written anywhere else.
    QCOMPARE(EntriesOf(folder),
        (std::vector<std::string> {
            "ovx-qrl.pwd", "quorell", "quorell-guard", "quorell-identity", "quorell-profiler" }));
    QVERIFY(EntriesOf(elsewhere).empty());
    QCOMPARE(std::filesystem::exists("/ovx-qrl.pwd"), rootStoreBefore);
}

void TestStartup::crashAfterTheGateLeavesNoCoreFile()
{
    const std::string folder = root + "/crash";
    const std::string control = root + "/control";
    const std::string work = root + "/work";
    QVERIFY(MakeClientFolder(folder));
    QVERIFY(std::filesystem::create_directory(control));
    QVERIFY(std::filesystem::create_directory(work));
    const Settings build = build::SettingsFor("/");
    WriteStore(folder + "/ovx-qrl.pwd", PasswordDigest(build.passwordKey, "secret"));

    const CoreLimitRaised raised;
    // The client says how it may be dumped once the gate has passed, then aborts.
    const QStringList said = StartClientIn(folder, "abort-after-gate", work);
    // Without prctl (the portable build, as on macOS) the core limit alone keeps the core file.
    QCOMPARE(said,
        QStringList {
            u"gate passed; dumpable %1, core limit 0"_qs.arg(QUORELL_LINUX_EXTRAS ? 0 : 1) });

    // A process that has not made itself undumpable leaves a core file here: otherwise this
    // machine keeps no core files in the working folder (a crash handler, or a sanitizer, takes
    // them), and the absence of one below proves nothing.
    StartClientIn(folder, "abort-at-once", control);
    if (!HasCoreFile(control))
        QSKIP("this machine writes no core file into the working folder");
    QVERIFY2(!HasCoreFile(work), "a core file holds the master password");
}

void TestStartup::startEndsThroughTheErrorReportWhenItsFolderIsUnknown()
{
    const std::string folder = root + "/noproc";
    const std::string work = root + "/noproc-work";
    QVERIFY(MakeClientFolder(folder));
    QVERIFY(std::filesystem::create_directory(work));
    // The exit status tells whether /proc could be hidden: run through a shell that prints it.
    // LeakSanitizer, when the build has it, cannot look for leaks without /proc.
    const std::string output = OutputOf("/bin/sh",
        { "-c",
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$0\" --as-client "
            "hidden-proc secret \"$1\"; echo \"exit $?\"",
            folder + "/quorell", work });
    const QStringList said = QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
    if (said == QStringList { u"exit 77"_qs })
        QSKIP("no mount namespace of its own can be made here");
    // No password dialog, no store anywhere, no fall-back folder: the report, and exit 0.
    QCOMPARE(said,
        (QStringList { u"report: Unable to find the folder of the running program: "_qs
                + QString::fromUtf8(std::strerror(ENOENT)) + u"."_qs,
            u"exit 0"_qs }));
    QCOMPARE(EntriesOf(folder),
        (std::vector<std::string> {
            "quorell", "quorell-guard", "quorell-identity", "quorell-profiler" }));
    QVERIFY(EntriesOf(work).empty());
}

void TestStartup::waylandSessionUsesItsXServer_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("requested");
    const QString x11First = u"xcb;wayland"_qs;
    QTest::newRow("Wayland with XWayland")
        << QStringList { u"WAYLAND_DISPLAY=wayland-0"_qs, u"DISPLAY=:0"_qs } << x11First;
    QTest::newRow("Wayland named by the session type only")
        << QStringList { u"XDG_SESSION_TYPE=wayland"_qs, u"DISPLAY=:1"_qs } << x11First;
    QTest::newRow("the user's choice wins") << QStringList { u"WAYLAND_DISPLAY=wayland-0"_qs,
        u"DISPLAY=:0"_qs, u"QT_QPA_PLATFORM=wayland"_qs }
                                            << QString();
    QTest::newRow("Wayland without an X server: native")
        << QStringList { u"WAYLAND_DISPLAY=wayland-0"_qs, u"DISPLAY="_qs } << QString();
    QTest::newRow("X11 session: Qt's own choice")
        << QStringList { u"XDG_SESSION_TYPE=x11"_qs, u"DISPLAY=:0"_qs } << QString();
    QTest::newRow("no display at all") << QStringList() << QString();
}

void TestStartup::waylandSessionUsesItsXServer()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, requested);
    std::map<std::string, std::string> values;
    for (const QString &entry : environment)
        values[entry.section(u'=', 0, 0).toStdString()] = entry.section(u'=', 1).toStdString();
    const auto lookup = [&values](const char *name) -> const char * {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
    QCOMPARE(QString::fromStdString(PlatformToRequest(lookup)), requested);
}

void TestStartup::withoutASessionBusNoneIsStarted_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value; @ is a folder with a bus socket
    QTest::addColumn<QString>("requested");
    const QString disabled = u"disabled:"_qs;
    QTest::newRow("a bus named: used")
        << QStringList { u"DBUS_SESSION_BUS_ADDRESS=unix:path=/x"_qs } << QString();
    QTest::newRow("the user's bus socket: used")
        << QStringList { u"XDG_RUNTIME_DIR=@"_qs } << QString();
    QTest::newRow("an empty address and the user's socket: used")
        << QStringList { u"DBUS_SESSION_BUS_ADDRESS="_qs, u"XDG_RUNTIME_DIR=@"_qs } << QString();
    QTest::newRow("no bus at all: none started") << QStringList() << disabled;
    QTest::newRow("an empty address: none started")
        << QStringList { u"DBUS_SESSION_BUS_ADDRESS="_qs } << disabled;
    QTest::newRow("a runtime folder without a bus: none started")
        << QStringList { u"XDG_RUNTIME_DIR=@/empty"_qs } << disabled;
    QTest::newRow("a file that is no socket: none started")
        << QStringList { u"XDG_RUNTIME_DIR=@/file"_qs } << disabled;
    QTest::newRow("a relative runtime folder: none started")
        << QStringList { u"XDG_RUNTIME_DIR=."_qs } << disabled;
}

void TestStartup::withoutASessionBusNoneIsStarted()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, requested);
    // A folder with a listening socket named "bus", one empty, and one whose "bus" is a file.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string runtime = Local(folder.path());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(socket >= 0);
    const auto closeIt = qScopeGuard([socket] { ::close(socket); });
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = runtime + "/bus";
    QVERIFY(path.size() < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    QCOMPARE(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    QVERIFY(QDir(folder.path()).mkpath(u"empty"_qs) && QDir(folder.path()).mkpath(u"file"_qs));
    QVERIFY(WriteFile(folder.filePath(u"file/bus"_qs), QByteArray("not a socket")));

    std::map<std::string, std::string> values;
    for (const QString &entry : environment) {
        std::string value = entry.section(u'=', 1).toStdString();
        if (!value.empty() && value[0] == '@')
            value = runtime + value.substr(1);
        values[entry.section(u'=', 0, 0).toStdString()] = value;
    }
    const auto lookup = [&values](const char *name) -> const char * {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
    QCOMPARE(QString::fromStdString(SessionBusToRequest(lookup)), requested);
}

void TestStartup::withoutADisplayItSaysSoInALine_data()
{
    QTest::addColumn<QString>("environment"); // for env(1)
    QTest::addColumn<QString>("reason");
    QTest::newRow("no display named")
        << u"-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"_qs
        << u"no display to show its windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)"_qs;
    // Qt's own start fails here: its fatal message would end the process with a core.
    QTest::newRow("an X display nobody serves")
        << u"-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711"_qs
        << u"cannot open its windows: could not connect to display :4711;"_qs;
}

void TestStartup::withoutADisplayItSaysSoInALine()
{
    QFETCH(QString, environment);
    QFETCH(QString, reason);
    const std::string folder = root + "/nodisplay";
    const std::string work = root + "/nodisplay-work";
    if (!std::filesystem::exists(folder)) {
        QVERIFY(MakeClientFolder(folder));
        QVERIFY(std::filesystem::create_directory(work));
    }
    const std::string output = OutputOf("/bin/sh",
        { "-c",
            "env " + environment.toStdString()
                + " \"$0\" --as-client press secret \"$1\" 2>&1; echo \"exit $?\"",
            folder + "/quorell", work });
    const QStringList said = QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(said.size(), 2);
    QVERIFY2(said[0].startsWith(u"Orvantis Quorell: "_qs + reason), qPrintable(said[0]));
    QVERIFY2(
        said[0].endsWith(u"; run it in a desktop session, or on a virtual screen: xvfb-run -a "_qs
            + QString::fromStdString(folder) + u"/quorell"_qs),
        qPrintable(said[0]));
    QCOMPARE(said[1], u"exit 1"_qs);
    QVERIFY(!std::filesystem::exists(folder + "/ovx-qrl.pwd"));
    QVERIFY(!HasCoreFile(work));
}

// What the client's copy in folder says (standard output and error) and how it ends, run with
// env(1)'s arguments environment, as the client with the command line given.
QStringList SaidBy(const std::string &folder, const QString &environment, const char *mode,
    const std::string &work, const std::string &commandLine = {})
{
    const std::string output = OutputOf("/bin/sh",
        { "-c",
            "env " + environment.toStdString() + " \"$0\" --as-client " + mode + " secret \"$1\" "
                + commandLine + " 2>&1; echo \"exit $?\"",
            folder + "/quorell", work });
    return QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
}

void TestStartup::versionAndHelpNeedNoDisplay_data()
{
    QTest::addColumn<QString>("environment"); // for env(1)
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("first"); // the first line printed
    const QString noDisplay = u"-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"_qs;
    // Qt would fail to open this display: the answer comes before Qt is asked.
    const QString deadDisplay = u"-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711"_qs;
    const QString version
        = u"Orvantis Quorell "_qs + QString::fromUtf8(build::kValues.version.data());
    const QString usage = u"Usage: quorell [--help | --version]"_qs;
    QTest::newRow("--version without a display") << noDisplay << u"--version"_qs << version;
    QTest::newRow("--version with a display") << deadDisplay << u"--version"_qs << version;
    QTest::newRow("--help without a display") << noDisplay << u"--help"_qs << usage;
    QTest::newRow("--help with a display") << deadDisplay << u"--help"_qs << usage;
}

void TestStartup::versionAndHelpNeedNoDisplay()
{
    QFETCH(QString, environment);
    QFETCH(QString, commandLine);
    QFETCH(QString, first);
    const std::string folder = root + "/arguments";
    const std::string work = root + "/arguments-work";
    if (!std::filesystem::exists(folder)) {
        QVERIFY(MakeClientFolder(folder));
        QVERIFY(std::filesystem::create_directory(work));
    }
    const QStringList said = SaidBy(folder, environment, "press", work, commandLine.toStdString());
    QVERIFY2(said.size() >= 2, qPrintable(said.join(u'\n')));
    QCOMPARE(said.first(), first);
    QCOMPARE(said.last(), u"exit 0"_qs);
    // The help says where the store is: beside this executable.
    if (commandLine == u"--help"_qs)
        QVERIFY2(said.contains(u"  "_qs + QString::fromStdString(folder) + u"/ovx-qrl.pwd"_qs),
            qPrintable(said.join(u'\n')));
    QVERIFY(!std::filesystem::exists(folder + "/ovx-qrl.pwd"));
}

void TestStartup::missingPackageIsNamed_data()
{
    QTest::addColumn<QString>("environment"); // for env(1)
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("said"); // without the exit line
    QTest::addColumn<int>("exitCode");
    const QString curl = u"Orvantis Quorell needs the program curl to sign you in, and it is not "
                         "installed: install the Debian package curl."_qs;
    // Shown in a box (answered here) and said on standard error, in either order; the client
    // starts all the same, and its press tells what it tells of a service out of reach.
    QTest::newRow("no curl on PATH")
        << u"PATH=/nonexistent QT_QPA_PLATFORM=offscreen"_qs << u"press"_qs
        << QStringList { curl, u"message: "_qs + curl,
               u"message: "_qs + QString::fromUtf8(kServerProblemMessage.data()) }
        << 0;
    QTest::newRow("no platform plugin for X11")
        << u"-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711"_qs << u"hidden-plugins"_qs
        << QStringList { u"Orvantis Quorell: cannot open its windows: Qt's platform plugin for "
                         "X11 (xcb) is not installed: install the Debian package qt6-qpa-plugins"_qs }
        << 1;
}

void TestStartup::missingPackageIsNamed()
{
    QFETCH(QString, environment);
    QFETCH(QString, mode);
    QFETCH(QStringList, said);
    QFETCH(int, exitCode);
    const std::string folder = root + "/missing-" + mode.toStdString();
    const std::string work = folder + "-work";
    if (!std::filesystem::exists(folder)) {
        QVERIFY(MakeClientFolder(folder));
        QVERIFY(std::filesystem::create_directory(work));
    }
    // Qt's own warnings (offscreen's, XDG_RUNTIME_DIR's) aside.
    QStringList got;
    for (const QString &line : SaidBy(folder, environment, mode.toUtf8().constData(), work))
        if (line.startsWith(u"Orvantis Quorell"_qs) || line.startsWith(u"message: "_qs)
            || line.startsWith(u"exit "_qs))
            got << line;
    if (got == QStringList { u"exit 77"_qs })
        QSKIP("no mount namespace of its own can be made here");
    QVERIFY2(!got.isEmpty() && got.takeLast() == u"exit %1"_qs.arg(exitCode),
        qPrintable(got.join(u'\n')));
    got.sort();
    said.sort();
    QCOMPARE(got, said);
}

int main(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], kAsClient) == 0)
        return RunAsClient(argc, argv);
    quorell::TApplication app(argc, argv);
    const quorell::WaitCursorModule waitCursor;
    TestStartup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
