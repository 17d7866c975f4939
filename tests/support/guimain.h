#pragma once

#include "gui/application.h"
#include "gui/waitcursor.h"
#include "support/testing.h"
#include "systools/guard.h"

#include <QTest>

// Like QTEST_MAIN, but with the client's own application object, so exceptions that escape
// an event handler reach the error report as they do in the client, and its children run as
// the client runs them.
#define QUORELL_GUI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        quorell::GuardChildren(quorell::test::GuardProgram());                                     \
        quorell::TApplication app(argc, argv);                                                     \
        const quorell::WaitCursorModule waitCursor;                                                \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
