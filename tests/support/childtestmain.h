#pragma once

// The main() of a test program that runs children. ctest hands Ctrl-C on to the test, and not to
// the children it runs, which lead sessions of their own: the client's own handlers for the
// signals that end it are set first (QtTest keeps a handler that is already set), so that the
// test ends the running child, and what it started, on its way out.

#include "systools/guard.h"

#include <QCoreApplication>
#include <QTest>

#include <string>

#define QUORELL_CHILD_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        quorell::GuardChildren(std::string());                                                     \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
