#include "pressaction.h"

#include "access.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

namespace quorell {
namespace {

constexpr char kPressRole[] = "quorellPressRole";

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

QAccessibleInterface *Factory(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    const QVariant role = label != nullptr ? label->property(kPressRole) : QVariant();
    return role.isValid() ? new PressableLabel(label, static_cast<QAccessible::Role>(role.toInt()))
                          : nullptr;
}

} // namespace

void OfferPressAction(QLabel *label, QAccessible::Role role)
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
    label->setProperty(kPressRole, int(role));
    RenewInterface<PressableLabel>(label);
}

} // namespace quorell
