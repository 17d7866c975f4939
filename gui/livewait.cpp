#include "livewait.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

namespace quorell {
namespace {

bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// A key as the window system gives it to a window: Qt's accessibility bridge (AT-SPI) takes it
// there, in an application event filter installed before the wait's, to ask the screen reader
// whether the key is its own (Orca's Insert+T, say); a key the screen reader does not take comes
// back to the window, no longer spontaneous, and is dropped then like any other input.
bool IsKeyForTheScreenReader(const QObject *watched, const QEvent *event)
{
    return (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        && event->spontaneous() && watched->isWindowType();
}

// The bridge waits this long for the screen reader's answer, then hands the key back (Qt's
// QSpiApplicationAdaptor waits 100 ms).
constexpr int kScreenReaderAnswersWithinMs = 150;

} // namespace

int LiveWait::active = 0;

LiveWait::LiveWait()
    : modalAtStart(QApplication::activeModalWidget())
{
    ++active;
    QApplication::instance()->installEventFilter(this);
}

LiveWait::~LiveWait()
{
    // Input that arrived since the last look is read and dropped now, while the filter holds,
    // and so is any key the screen reader has yet to hand back.
    QApplication::processEvents();
    if (keyOffered.isValid() && keyOffered.elapsed() < kScreenReaderAnswersWithinMs) {
        QEventLoop answers;
        QTimer::singleShot(int(kScreenReaderAnswersWithinMs - keyOffered.elapsed()),
            Qt::PreciseTimer, &answers, &QEventLoop::quit);
        answers.exec();
    }
    QApplication::instance()->removeEventFilter(this);
    --active;
}

void LiveWait::Pump()
{
    QApplication::processEvents();
}

bool LiveWait::eventFilter(QObject *watched, QEvent *event)
{
    // A window that opens during the wait (the error report, should a handler throw) takes
    // its input: the wait cannot end while it is up.
    if (!IsUserInput(event->type()) || QApplication::activeModalWidget() != modalAtStart)
        return QObject::eventFilter(watched, event);
    if (IsKeyForTheScreenReader(watched, event)) {
        keyOffered.start();
        return false;
    }
    return true;
}

} // namespace quorell
