#include "client.h"

#include "base/files.h"
#include "base/process.h"
#include "gui/application.h"
#include "gui/entry1.h"
#include "gui/messages.h"
#include "gui/waitcursor.h"
#include "systools/guard.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace quorell {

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
    try {
        directory = ExecutableDirectory();
    } catch (...) {
        // No store and no tools can be found, and no other folder is safe to use instead.
        ReportException(std::current_exception());
        return 0;
    }
    // Whatever ends the client also ends what it runs; the guard stands beside the client.
    GuardChildren(JoinPath(directory, kGuardProgramName));
    return RunClient(Settings::From(values, directory));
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

int ClientMain(
    int &argc, char **argv, const DeployValues &values, const std::function<void()> &ready)
{
    // Before anything holds a secret: no core file of this process, and no other process of
    // the user reading its memory.
    ForbidCoreDumps();
    const std::string platform = PlatformToRequest(&std::getenv);
    if (!platform.empty())
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
    TApplication application(argc, argv);
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        std::fputs("Orvantis Quorell: on Wayland without an X server (XWayland) the windows "
                   "cannot be centred or kept above other windows.\n",
            stderr);
    }
    // Saves the screen cursor of start-up, and puts it back at the end.
    const WaitCursorModule waitCursor;
    if (ready)
        ready();
    return StartClient(values);
}

} // namespace quorell
