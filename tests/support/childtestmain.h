#pragma once

// The main() of a test program that runs children, set up as the client sets itself up (the
// guard program the build made). ctest hands Ctrl-C on to the test, and not to the children it
// runs, which lead sessions of their own: the client's own handlers for the signals that end it
// are set first (QtTest keeps a handler that is already set), so that the test ends the running
// child, and what it started, on its way out.

#include "support/testing.h"
#include "systools/guard.h"

#include <QCoreApplication>
#include <QTest>

#include <string>

#define QUORELL_CHILD_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        quorell::GuardChildren(quorell::test::GuardProgram());                                     \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
