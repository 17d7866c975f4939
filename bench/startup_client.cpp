// The client's start, as app/main.cpp runs it, up to the first paint of the password dialog.

#include "app/application.h"
#include "app/entry1.h"
#include "app/waitcursor.h"
#include "bench/firstpaint.h"
#include "masterpass/masterpass.h"

int main(int argc, char *argv[])
{
    quorell::TApplication application(argc, argv);
    const quorell::bench::ExitAfterFirstPaint<TForm2> exitAfterPaint;
    WCursor = new TWaitCursor;
    const int exitCode = quorell::RunClient(
        quorell::Settings::FromBuild(QCoreApplication::applicationDirPath().toStdString()));
    delete WCursor;
    WCursor = nullptr;
    return exitCode;
}
