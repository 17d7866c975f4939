#pragma once

// Keeps the screen cursor in force when the program started and puts it back at the end,
// whatever the program did with it in between.
class TWaitCursor final {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor &) = delete;
    TWaitCursor &operator=(const TWaitCursor &) = delete;

private:
    int savedcursor; // a Qt::CursorShape, or -1 when no cursor was set
};

extern TWaitCursor *WCursor;

namespace quorell {

// The life of the waitcursor module: WCursor is made when it starts, and destroyed when it
// ends, which puts the start-up cursor back. One per process, right after the application
// object.
class WaitCursorModule final {
public:
    WaitCursorModule();
    ~WaitCursorModule();
    WaitCursorModule(const WaitCursorModule &) = delete;
    WaitCursorModule &operator=(const WaitCursorModule &) = delete;

    // Ends the module early, for a process that exits without unwinding.
    static void ShutDown();
};

// The busy cursor while tools and curl run. It must be gone before any message box, so
// message boxes and the error report call ReleaseAll.
class BusyCursor final {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;

    static void ReleaseAll();

private:
    static int active;
};

} // namespace quorell
