/*
 * Restores the override cursor found at start-up when the program ends, and shows a busy cursor in
 * between. BusyCursor objects may nest: a shared count lets only the first set the cursor and the
 * last restore it.
 */
#include "waitcursor.h"

#include <QCursor>
#include <QGuiApplication>

TWaitCursor *WCursor = nullptr;

namespace {

void ClearOverrideCursors()
{
    while (QGuiApplication::overrideCursor() != nullptr)
        QGuiApplication::restoreOverrideCursor();
}

} // namespace

TWaitCursor::TWaitCursor()
    : savedcursor(QGuiApplication::overrideCursor() != nullptr
            ? static_cast<int>(QGuiApplication::overrideCursor()->shape())
            : -1)
{
}

TWaitCursor::~TWaitCursor()
{
    // Qt keeps override cursors on a stack, so all are popped before the saved shape is set.
    ClearOverrideCursors();
    if (savedcursor >= 0)
        QGuiApplication::setOverrideCursor(QCursor(static_cast<Qt::CursorShape>(savedcursor)));
}

namespace quorell {

WaitCursorModule::WaitCursorModule()
{
    // A second module would take the cursor of its time for the start-up one.
    if (WCursor == nullptr)
        WCursor = new TWaitCursor;
}

WaitCursorModule::~WaitCursorModule()
{
    ShutDown();
}

void WaitCursorModule::ShutDown()
{
    delete WCursor;
    // Lets the module's destructor run after an early ShutDown without deleting twice.
    WCursor = nullptr;
}

int BusyCursor::active = 0;

BusyCursor::BusyCursor()
{
    if (active++ == 0)
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

BusyCursor::~BusyCursor()
{
    if (active > 0 && --active == 0)
        QGuiApplication::restoreOverrideCursor();
}

void BusyCursor::ReleaseAll()
{
    if (active > 0) {
        active = 0;
        QGuiApplication::restoreOverrideCursor();
    }
}

} // namespace quorell
