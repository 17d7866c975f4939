#include "guitest.h"

#include "store/store.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace quorell::test {

void OnNextModal(std::function<void(QWidget *)> action, QWidget *previous, int timeoutMs)
{
    auto *timer = new QTimer;
    auto *elapsed = new QElapsedTimer;
    elapsed->start();
    QPointer<QWidget> old(previous);
    QObject::connect(timer, &QTimer::timeout, [=]() {
        QWidget *modal = QApplication::activeModalWidget();
        const bool fresh
            = modal != nullptr && modal->isVisible() && (old.isNull() || modal != old.data());
        if (fresh || elapsed->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            delete elapsed;
            if (fresh)
                action(modal);
        }
    });
    timer->start(5);
}

QString ModalText(QWidget *modal)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        return box->text();
    return {};
}

void DismissNextMessage(QStringList *texts, QWidget *previous)
{
    OnNextModal(
        [texts](QWidget *modal) {
            if (texts != nullptr)
                texts->append(ModalText(modal));
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (box != nullptr && box->button(QMessageBox::Ok) != nullptr)
                box->button(QMessageBox::Ok)->click();
            else
                modal->close();
        },
        previous);
}

ModalWatchdog::ModalWatchdog(int timeoutMs)
{
    timer.setInterval(timeoutMs);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [] {
        while (QWidget *modal = QApplication::activeModalWidget()) {
            qWarning("closing a stray modal window: %s", qPrintable(modal->objectName()));
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
            QApplication::processEvents();
        }
    });
    timer.start();
}

void WriteStoreFor(const Settings &settings, std::string_view password)
{
    WriteStore(StorePath(settings.storeDirectory), PasswordDigest(settings.passwordKey, password));
}

void EnterPasswordWhenAsked(const QString &password)
{
    OnNextModal([password](QWidget *modal) {
        auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("Edit1"));
        auto *start = modal->findChild<QPushButton *>(QStringLiteral("Button1"));
        if (edit == nullptr || start == nullptr) {
            modal->close();
            return;
        }
        edit->setText(password);
        start->click();
    });
}

} // namespace quorell::test
