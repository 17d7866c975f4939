#include "livewait.h"

#include <QCoreApplication>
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
{
    ++active;
    QCoreApplication::instance()->installEventFilter(this);
}

LiveWait::~LiveWait()
{
    // Input that arrived since the last look is read and dropped now, while the filter holds.
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(this);
    --active;
}

std::function<void()> LiveWait::Hook() const
{
    return [] { QCoreApplication::processEvents(); };
}

bool LiveWait::eventFilter(QObject *watched, QEvent *event)
{
    if (IsUserInput(event->type()))
        return true;
    return QObject::eventFilter(watched, event);
}

} // namespace quorell
