#include "client.h"

#include "base/files.h"
#include "base/process.h"
#include "gui/access.h"
#include "gui/application.h"
#include "gui/entry1.h"
#include "gui/messages.h"
#include "gui/waitcursor.h"
#include "store/store.h"
#include "systools/guard.h"
#include "systools/runner.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quorell {
namespace {

// What to tell someone who started the client where it has no display: the one line, and how
// to run it all the same.
std::string NoDisplayLine(const std::string &reason, const char *program)
{
    return "Orvantis Quorell: " + reason
        + "; run it in a desktop session, or on a virtual screen: xvfb-run -a "
        + (program != nullptr ? program : "quorell") + "\n";
}

// Qt's platform plugin for X11 comes in a package of its own, which Qt's libraries only
// recommend: without it Qt names the plugin it could not find, and the display is there.
std::string MissingPluginReason(const QString &first)
{
    if (first.startsWith(u"Could not find the Qt platform plugin \"xcb\""))
        return "Qt's platform plugin for X11 (xcb) is not installed";
    if (first.startsWith(u"Could not load the Qt platform plugin \"xcb\""))
        return "Qt's platform plugin for X11 (xcb) cannot be loaded";
    return {};
}

// While the application object starts its platform plugin, Qt's warnings about the display
// are held back: when the plugin cannot start, Qt ends the process with a long fatal message
// (and a core) about reinstalling the program, and the user gets one line instead. When it
// does start, the held warnings are passed on as they came.
class PlatformStart {
public:
    explicit PlatformStart(const char *program)
    {
        program_ = program;
        held_.clear();
        previous_ = qInstallMessageHandler(&PlatformStart::Handle);
    }
    ~PlatformStart()
    {
        qInstallMessageHandler(previous_);
        for (const Held &message : held_) {
            const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
            previous_(message.type, context, message.text);
        }
    }
    PlatformStart(const PlatformStart &) = delete;
    PlatformStart &operator=(const PlatformStart &) = delete;

private:
    struct Held {
        QtMsgType type;
        std::string category;
        QString text;
    };

    static void Handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const std::string_view category = context.category != nullptr ? context.category : "";
        if (type == QtFatalMsg) {
            // The platform's first word is its reason ("could not connect to display :1");
            // the rest follow from it.
            QString first = held_.empty() ? QString() : held_.front().text.left(200).trimmed();
            while (first.endsWith(u'.'))
                first.chop(1);
            if (const std::string missing = MissingPluginReason(first); !missing.empty()) {
                std::fputs(("Orvantis Quorell: cannot open its windows: " + missing
                               + ": install the Debian package qt6-qpa-plugins\n")
                               .c_str(),
                    stderr);
                std::_Exit(1);
            }
            const std::string reason = "cannot open its windows"
                + (first.isEmpty() ? std::string() : ": " + first.toStdString());
            std::fputs(NoDisplayLine(reason, program_).c_str(), stderr);
            std::_Exit(1);
        }
        if (category.rfind("qt.qpa", 0) == 0 && held_.size() < kMostHeld) {
            held_.push_back({ type, std::string(category), text });
            return;
        }
        previous_(type, context, text);
    }

    static constexpr std::size_t kMostHeld = 16;
    static inline QtMessageHandler previous_ = nullptr;
    static inline const char *program_ = nullptr;
    static inline std::vector<Held> held_;
};

} // namespace

std::string MissingDisplay(const std::function<const char *(const char *)> &environment)
{
#ifdef __APPLE__
    (void)environment;
    return {};
#else
    const auto set = [&environment](const char *name) {
        const char *value = environment(name);
        return value != nullptr && *value != '\0';
    };
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return {};
    return "no display to show its windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
#endif
}

int RunClient(const Settings &settings)
{
    const auto form = std::make_unique<TForm1>(settings);
    if (!form->GatePassed())
        return 0;
    form->show();
    QApplication::exec();
    return 0;
}

int StartClient(const DeployValues &values)
{
    std::string directory;
    Settings settings;
    try {
        directory = ExecutableDirectory();
        settings = Settings::From(values, directory);
    } catch (...) {
        // No store and no tools can be found, and no other folder is safe to use instead.
        ReportException(std::current_exception());
        return 0;
    }
    // Whatever ends the client also ends what it runs; the guard stands beside the client.
    GuardChildren(JoinPath(directory, kGuardProgramName));
    return RunClient(settings);
}

std::optional<std::string> AnswerCommandLine(
    int argc, char **argv, const DeployValues &values, const Environment &environment)
{
    if (argc < 2 || argv[1] == nullptr)
        return std::nullopt;
    const std::string version = "Orvantis Quorell " + std::string(values.version) + "\n";
    if (std::strcmp(argv[1], "--version") == 0)
        return version;
    if (std::strcmp(argv[1], "--help") != 0)
        return std::nullopt;
    std::string store;
    try {
        store
            = StorePath(StoreDirectoryFor(ExecutableDirectory(), values.systemFolder, environment));
    } catch (const std::exception &error) {
        store = error.what();
    }
    return "Usage: quorell [--help | --version]\n" + version
        + "Type the code a web site shows into its window and press Proceed: it signs you in\n"
          "there. Every start asks for your master password, whose digest is kept in\n  "
        + store
        + "\n(with the client closed, remove that file to set a new password). Start it from your\n"
          "desktop's menu, or as quorell in a desktop session.\n";
}

std::string MissingProgramsLine()
{
    if (!FindProgram("curl").empty())
        return {};
    return "Orvantis Quorell needs the program curl to sign you in, and it is not installed: "
           "install the Debian package curl.";
}

std::string PlatformToRequest(const std::function<const char *(const char *)> &environment)
{
    const auto set = [&environment](const char *name) {
        const char *value = environment(name);
        return value != nullptr && *value != '\0';
    };
    const char *session = environment("XDG_SESSION_TYPE");
    const bool wayland
        = set("WAYLAND_DISPLAY") || (session != nullptr && std::string_view(session) == "wayland");
    if (set("QT_QPA_PLATFORM") || !wayland || !set("DISPLAY"))
        return {};
    // Wayland stays the fallback should the X11 plugin fail to start.
    return "xcb;wayland";
}

std::string SessionBusToRequest(const std::function<const char *(const char *)> &environment)
{
    const char *address = environment("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return {};
    const char *runtime = environment("XDG_RUNTIME_DIR");
    struct stat bus { };
    if (runtime != nullptr && *runtime == '/'
        && ::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode))
        return {};
    return "disabled:";
}

int ClientMain(
    int &argc, char **argv, const DeployValues &values, const std::function<void()> &ready)
{
    // Before anything holds a secret: no core file of this process, and no other process of
    // the user reading its memory.
    ForbidCoreDumps();
    if (const std::optional<std::string> answer
        = AnswerCommandLine(argc, argv, values, &std::getenv)) {
        std::fputs(answer->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const char *program = argc > 0 ? argv[0] : nullptr;
    if (const std::string missing = MissingDisplay(&std::getenv); !missing.empty()) {
        std::fputs(NoDisplayLine(missing, program).c_str(), stderr);
        return 1;
    }
    if (const std::string bus = SessionBusToRequest(&std::getenv); !bus.empty())
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string platform = PlatformToRequest(&std::getenv);
    if (!platform.empty())
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
    std::optional<PlatformStart> platformStart(std::in_place, program);
    TApplication application(argc, argv);
    platformStart.reset();
    // Before any window: nothing typed into a password box reaches assistive technology, and
    // the line edits get interfaces that answer a screen reader rightly.
    InstallAccessibility();
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        std::fputs("Orvantis Quorell: on Wayland without an X server (XWayland) the windows "
                   "cannot be centred or kept above other windows.\n",
            stderr);
    }
    // Saves the screen cursor of start-up, and puts it back at the end.
    const WaitCursorModule waitCursor;
    if (ready)
        ready();
    // Every press would fail for the same reason: the user is told what to install. The client
    // still starts, and a press says what it says whenever the service cannot be reached.
    if (const std::string missing = MissingProgramsLine(); !missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        ShowMessage(nullptr, missing);
    }
    return StartClient(values);
}

} // namespace quorell
