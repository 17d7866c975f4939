#pragma once

// Helpers for driving the client's modal windows in tests: actions are queued before a
// modal opens, and a watchdog closes stray modals so a failing test cannot hang.

#include "base/settings.h"
#include "digest/digest.h"
#include "store/store.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace quorell::test {

// Runs action on the next modal window that is not `previous`, once it is visible.
inline void OnNextModal(
    std::function<void(QWidget *)> action, QWidget *previous = nullptr, int timeoutMs = 10000)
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

// The text of a message box, or of a QInputDialog's label.
inline QString ModalText(QWidget *modal)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        return box->text();
    return {};
}

// Clicks OK on the message box and records its text.
inline void DismissNextMessage(QStringList *texts, QWidget *previous = nullptr)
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

// Closes whatever modals are still open after timeoutMs: a test that went wrong fails on
// its checks instead of hanging.
class ModalWatchdog {
public:
    explicit ModalWatchdog(int timeoutMs = 20000)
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

private:
    QTimer timer;
};

// Writes a store for password into directory, as an earlier first start would have.
inline void WriteStoreFor(const Settings &settings, std::string_view password)
{
    WriteStore(StorePath(settings.storeDirectory), PasswordDigest(settings.passwordKey, password));
}

// Queues typing password into the password dialog and pressing Start.
inline void EnterPasswordWhenAsked(const QString &password)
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

template <typename T> T *Find(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

} // namespace quorell::test
