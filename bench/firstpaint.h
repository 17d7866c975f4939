#pragma once

// Ends the process as soon as a window of type Window has been painted for the first time:
// the start-up programs of the bench are timed from outside, from spawn to exit. Before it
// goes, the process prints its peak resident memory as "peak-kb <KiB>": the rusage a parent
// gets is no help, as a process started by posix_spawn inherits the parent's peak.

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quorell::bench {

template <typename Window> class ExitAfterFirstPaint final : public QObject {
public:
    ExitAfterFirstPaint()
    {
        qApp->installEventFilter(this);
        // A window that never paints must not hold up the bench.
        QTimer::singleShot(30000, [] { std::_Exit(3); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sees the event before the window paints; the queued exit runs once the
        // paint and its flush are over.
        if (event->type() == QEvent::Paint && qobject_cast<Window *>(watched) != nullptr)
            QMetaObject::invokeMethod(this, &ExitAfterFirstPaint::Leave, Qt::QueuedConnection);
        return false;
    }

private:
    static void Leave()
    {
        std::printf("peak-kb %ld\n", PeakKb());
        std::fflush(stdout);
        std::_Exit(0);
    }

    static long PeakKb()
    {
        std::ifstream status("/proc/self/status");
        std::string word;
        long kb = -1;
        while (status >> word) {
            if (word == "VmHWM:") {
                status >> kb;
                break;
            }
        }
        return kb;
    }
};

} // namespace quorell::bench
