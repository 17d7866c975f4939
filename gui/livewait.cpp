#include "livewait.h"

#include <QApplication>
#include <QEvent>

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
    // Input that arrived since the last look is read and dropped now, while the filter holds.
    QApplication::processEvents();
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
    if (IsUserInput(event->type()) && QApplication::activeModalWidget() == modalAtStart)
        return true;
    return QObject::eventFilter(watched, event);
}

} // namespace quorell
