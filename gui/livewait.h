#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quorell {

// While a press waits for the identity tool, the profiler or curl, the windows keep painting
// and answering the window system (expose, move, restore, the window manager's ping), but take
// no input: clicks, keys and wheel events are dropped, never replayed once the wait is over, so
// a press cannot start itself again and nothing typed meanwhile reaches the message box that
// follows. A screen reader's keys still reach the screen reader, which reads and reviews the
// window as at any other time. One thread: the command runner calls Pump() while it waits for
// a child.
class LiveWait final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveWait)

public:
    LiveWait();
    // Drops the input that is still queued, then lets input through again.
    ~LiveWait() override;

    // For the runner's whileWaiting: handles what is pending (input is dropped while a wait
    // is under way).
    static void Pump();

    // True while a wait is under way (the main window then refuses to close).
    static bool Active() { return active > 0; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const QPointer<QWidget> modalAtStart;
    QElapsedTimer keyOffered; // since the last key went to the screen reader

    static int active;
};

} // namespace quorell
