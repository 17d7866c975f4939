#include "announce.h"

#include "access.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace quorell {
namespace {

constexpr char kName[] = "announcement";

// A notification, named with its sentence. A screen reader speaks a notification as it comes
// to show.
class Notification final : public QAccessibleWidget {
public:
    explicit Notification(QLabel *label)
        : QAccessibleWidget(label, QAccessible::Notification)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? static_cast<QLabel *>(widget())->text()
                                         : QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *Factory(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    return label != nullptr && label->objectName() == QLatin1String(kName) ? new Notification(label)
                                                                           : nullptr;
}

} // namespace

void Announce(QWidget *window, const QString &sentence)
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
    auto *label = window->findChild<QLabel *>(QLatin1String(kName));
    if (label == nullptr) {
        // Of no size, and never in the way of a click: it is shown only to be heard.
        label = new QLabel(window);
        label->setObjectName(QLatin1String(kName));
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setGeometry(0, 0, 0, 0);
        RenewInterface<Notification>(label);
    }
    label->hide();
    label->setText(sentence);
    // Showing it is what a screen reader hears; it is hidden again at once, and stays in the
    // window, named with the sentence, for the screen reader to read.
    label->show();
    label->hide();
}

} // namespace quorell
