#include "emptymenubar.h"

#include "access.h"

#include <QAccessibleWidget>
#include <QMainWindow>
#include <QMenuBar>

namespace quorell {
namespace {

constexpr char kLeaveOutMenu[] = "quorellLeaveOutEmptyMenuBar";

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
    auto *window = qobject_cast<QMainWindow *>(object);
    return window != nullptr && window->property(kLeaveOutMenu).toBool()
        ? new WindowWithoutEmptyMenu(window)
        : nullptr;
}

} // namespace

void LeaveOutEmptyMenuBar(QMainWindow *window)
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
    window->setProperty(kLeaveOutMenu, true);
    RenewInterface<WindowWithoutEmptyMenu>(window);
}

} // namespace quorell
