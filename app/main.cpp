#include "app/application.h"
#include "app/entry1.h"
#include "app/waitcursor.h"

int main(int argc, char *argv[])
{
    quorell::TApplication application(argc, argv);
    // Saves the screen cursor of start-up; deleting it at the end puts that cursor back.
    WCursor = new TWaitCursor;
    // The store and relative tool paths hang off the executable's real location, never off
    // argv[0] or the current directory.
    const int exitCode = quorell::RunClient(
        quorell::Settings::FromBuild(QCoreApplication::applicationDirPath().toStdString()));
    delete WCursor;
    WCursor = nullptr;
    return exitCode;
}
