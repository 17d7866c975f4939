#include "client.h"

#include "base/process.h"
#include "gui/application.h"
#include "gui/entry1.h"
#include "gui/messages.h"
#include "gui/waitcursor.h"
#include "systools/guard.h"

#include <QApplication>

#include <memory>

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

int StartClient()
{
    std::string directory;
    try {
        directory = ExecutableDirectory();
    } catch (...) {
        // No store and no tools can be found, and no other folder is safe to use instead.
        ReportException(std::current_exception());
        return 0;
    }
    return RunClient(Settings::FromBuild(directory));
}

int ClientMain(int &argc, char **argv, const std::function<void()> &ready)
{
    // Before anything holds a secret: no core file of this process, and no other process of
    // the user reading its memory.
    ForbidCoreDumps();
    // Whatever ends the client also ends what it runs.
    EnableChildGuard();
    TApplication application(argc, argv);
    // Saves the screen cursor of start-up, and puts it back at the end.
    const WaitCursorModule waitCursor;
    if (ready)
        ready();
    return StartClient();
}

} // namespace quorell
