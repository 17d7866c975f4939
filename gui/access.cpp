#include "access.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>

namespace quorell {
namespace {

constexpr char kPressRole[] = "quorellPressRole";
constexpr char kLeaveOutMenu[] = "quorellLeaveOutEmptyMenuBar";

// The press is a click: the press and release a mouse would send, in the label's middle, so
// that it goes through whatever handles the label's clicks.
void Click(QWidget *widget)
{
    const QPointF local = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(
        QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(
        QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

class PressableLabel final : public QAccessibleWidget {
public:
    PressableLabel(QLabel *label, QAccessible::Role role)
        : QAccessibleWidget(label, role)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        QString text = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && text.isEmpty())
            text = static_cast<QLabel *>(widget())->text();
        return text;
    }

    QStringList actionNames() const override
    {
        return QStringList { pressAction() } + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // Queued, as Qt's own buttons do: the about message is modal, and the screen reader
        // waits for this call to return.
        if (name == pressAction())
            QTimer::singleShot(0, widget(), [label = widget()] { Click(label); });
        else
            QAccessibleWidget::doAction(name);
    }
};

bool IsEmptyHiddenMenuBar(const QWidget *widget)
{
    const auto *menu = qobject_cast<const QMenuBar *>(widget);
    return menu != nullptr && menu->actions().isEmpty() && menu->isHidden();
}

// A main window's children as Qt would give them, less an empty menu bar that is not shown.
class WindowWithoutEmptyMenu final : public QAccessibleWidget {
public:
    explicit WindowWithoutEmptyMenu(QMainWindow *window)
        : QAccessibleWidget(window, QAccessible::Window)
    {
    }

    int childCount() const override { return int(Children().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> children = Children();
        return index >= 0 && index < children.size()
            ? QAccessible::queryAccessibleInterface(children.at(index))
            : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child != nullptr ? int(Children().indexOf(child->object())) : -1;
    }

private:
    QList<QWidget *> Children() const
    {
        QList<QWidget *> children;
        for (QWidget *each : widget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (!each->isWindow() && !IsEmptyHiddenMenuBar(each))
                children.append(each);
        }
        return children;
    }
};

QAccessibleInterface *Factory(const QString &, QObject *object)
{
    if (auto *label = qobject_cast<QLabel *>(object)) {
        const QVariant role = label->property(kPressRole);
        if (role.isValid())
            return new PressableLabel(label, static_cast<QAccessible::Role>(role.toInt()));
    }
    if (auto *window = qobject_cast<QMainWindow *>(object);
        window != nullptr && window->property(kLeaveOutMenu).toBool())
        return new WindowWithoutEmptyMenu(window);
    return nullptr;
}

// Qt may have made an interface for the object already (while its layout set its text, say);
// that one would keep Qt's plain role, so it is dropped for the factory to make anew.
template <typename Ours> void Renew(QObject *object)
{
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(object);
    if (made != nullptr && dynamic_cast<Ours *>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void InstallFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
}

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

// What the box shows for the text: one echo character for each UTF-16 unit, as its displayed
// text has, so that the offsets of the events still match the box's text.
QString Echo(const QLineEdit &box, const QString &text)
{
    if (box.echoMode() == QLineEdit::NoEcho || text.isEmpty())
        return {};
    const int echo = box.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &box);
    return QString(text.size(), echo > 0 && echo <= 0xFFFF ? QChar(echo) : QChar(u'*'));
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

void MaskPasswordsForAssistiveTechnology()
{
    const QAccessible::UpdateHandler previous
        = QAccessible::installUpdateHandler(&MaskPasswordEvent);
    if (previous != &MaskPasswordEvent)
        below = previous;
}

void OfferPressAction(QLabel *label, QAccessible::Role role)
{
    InstallFactory();
    label->setProperty(kPressRole, int(role));
    Renew<PressableLabel>(label);
}

void LeaveOutEmptyMenuBar(QMainWindow *window)
{
    InstallFactory();
    window->setProperty(kLeaveOutMenu, true);
    Renew<WindowWithoutEmptyMenu>(window);
}

} // namespace quorell
