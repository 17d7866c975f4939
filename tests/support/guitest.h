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
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string_view>

namespace quorell::test {

// Runs action on the next modal window that is not `previous`, once it is visible.
void OnNextModal(
    std::function<void(QWidget *)> action, QWidget *previous = nullptr, int timeoutMs = 10000);

// The text of a message box; empty for any other window.
QString ModalText(QWidget *modal);

// Clicks OK on the message box and records its text.
void DismissNextMessage(QStringList *texts, QWidget *previous = nullptr);

// Closes whatever modals are still open after timeoutMs: a test that went wrong fails on
// its checks instead of hanging.
class ModalWatchdog {
public:
    explicit ModalWatchdog(int timeoutMs = 20000);

private:
    QTimer timer;
};

// Writes a store for password into directory, as an earlier first start would have.
void WriteStoreFor(const Settings &settings, std::string_view password);

// Queues typing password into the password dialog and pressing Start.
void EnterPasswordWhenAsked(const QString &password);

template <typename T> T *Find(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

} // namespace quorell::test
