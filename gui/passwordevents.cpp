#include "passwordevents.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyle>

namespace quorell {
namespace {

// The update handler that was in place when ours was installed; events go on to it, or to
// the platform where there was none.
QAccessible::UpdateHandler below = nullptr;

void MaskPasswordEvent(QAccessibleEvent *event);

void Deliver(QAccessibleEvent *event)
{
    if (below != nullptr)
        return below(event);
    // Qt gives an event to the platform's bridge only while no handler is installed. (It has
    // already told a table's interface of a model change; the client shows no tables.)
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&MaskPasswordEvent);
}

const QLineEdit *PasswordBox(const QAccessibleEvent *event)
{
    const auto *box = qobject_cast<const QLineEdit *>(event->object());
    return box != nullptr && box->echoMode() != QLineEdit::Normal ? box : nullptr;
}

void MaskPasswordEvent(QAccessibleEvent *event)
{
    const QLineEdit *box = PasswordBox(event);
    if (box == nullptr)
        return Deliver(event);
    QObject *object = event->object();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *clear = static_cast<const QAccessibleTextInsertEvent *>(event);
        QAccessibleTextInsertEvent masked(
            object, clear->changePosition(), Echo(*box, clear->textInserted()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::TextRemoved: {
        const auto *clear = static_cast<const QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent masked(
            object, clear->changePosition(), Echo(*box, clear->textRemoved()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::TextUpdated: {
        const auto *clear = static_cast<const QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent masked(object, clear->changePosition(),
            Echo(*box, clear->textRemoved()), Echo(*box, clear->textInserted()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::ValueChanged: {
        const auto *clear = static_cast<const QAccessibleValueChangeEvent *>(event);
        QAccessibleValueChangeEvent masked(object, Echo(*box, clear->value().toString()));
        return Deliver(&masked);
    }
    default:
        return Deliver(event);
    }
}

} // namespace

QString Echo(const QLineEdit &box, const QString &text)
{
    if (box.echoMode() == QLineEdit::NoEcho || text.isEmpty())
        return {};
    const int echo = box.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &box);
    return QString(text.size(), echo > 0 && echo <= 0xFFFF ? QChar(echo) : QChar(u'*'));
}

void MaskPasswordsForAssistiveTechnology()
{
    const QAccessible::UpdateHandler previous
        = QAccessible::installUpdateHandler(&MaskPasswordEvent);
    if (previous != &MaskPasswordEvent)
        below = previous;
}

} // namespace quorell
