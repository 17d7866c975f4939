#pragma once

#include "gui/application.h"
#include "gui/waitcursor.h"

#include <QTest>

// Like QTEST_MAIN, but with the client's own application object, so exceptions that escape
// an event handler reach the error report as they do in the client.
#define QUORELL_GUI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        quorell::TApplication app(argc, argv);                                                     \
        const quorell::WaitCursorModule waitCursor;                                                \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
