#pragma once

// Helpers for driving the client's modal windows in tests. One watcher looks at the active
// modal window and hands each window that opens to one answer: first to the actions queued
// with OnNextModal, in order, then to the innermost DialogAnswerer alive. A watchdog closes
// stray modals so that a failing test cannot hang.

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
#include <optional>
#include <string_view>

namespace quorell::test {

// Runs action on the next modal window that is not `previous`, once it is visible (from the
// event loop, so that a window the action opens is answered too). A window that does not open
// within timeoutMs, or before the test's ModalWatchdog ends, fails the test where the action
// was queued (as KeePassXC's TEST_MODAL does).
void OnNextModal(std::function<void(QWidget *)> action, QWidget *previous = nullptr,
    int timeoutMs = 10000, const char *file = __builtin_FILE(), int line = __builtin_LINE());

// Whether the window shows a message: a message box, or the box of a message too long for one.
bool IsMessage(QWidget *modal);

// The text of a message, whether a message box's label or a view holds it; empty for any other
// window.
QString ModalText(QWidget *modal);

// The OK button of a message; none for any other window.
QAbstractButton *OkButton(QWidget *modal);

// Clicks OK on the message box and records its text.
void DismissNextMessage(QStringList *texts, QWidget *previous = nullptr,
    const char *file = __builtin_FILE(), int line = __builtin_LINE());

// What a user answers the client's windows with, while it lives, and what the windows showed.
// Message boxes get OK, the error report Continue, the "type again" input box the retyped entry
// (or Cancel), and the password dialog, once, the password and Start (or is left to the test).
// Each window is answered once: a click queued twice would reach the next window.
class DialogAnswerer {
public:
    DialogAnswerer();
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer &) = delete;
    DialogAnswerer &operator=(const DialogAnswerer &) = delete;

    std::optional<QString> password; // nullopt: the password dialog is left to the test
    std::optional<QString> retype = QStringLiteral("secret"); // nullopt: Cancel
    // Called with each window before it is answered.
    std::function<void(QWidget *modal)> seen;

    struct InputBox {
        QString title;
        QString label;
        QString startText;
        QString shownWhileTyped;
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        int width = 0;
    };
    QStringList messages;
    QStringList reports; // "title: text"
    QList<InputBox> inputBoxes;

    void Answer(QWidget *modal);

private:
    QList<QPointer<QWidget>> passwordDialogs_;
};

// Closes whatever modals are still open after timeoutMs: a test that went wrong fails on
// its checks instead of hanging. At its end, an OnNextModal action still waiting fails the
// test.
class ModalWatchdog {
public:
    explicit ModalWatchdog(int timeoutMs = 20000);
    ~ModalWatchdog();
    ModalWatchdog(const ModalWatchdog &) = delete;
    ModalWatchdog &operator=(const ModalWatchdog &) = delete;

private:
    QTimer timer;
};

// Writes a store for password into directory, as an earlier first start would have.
void WriteStoreFor(const Settings &settings, std::string_view password);

// Queues typing password into the password dialog and pressing Start.
void EnterPasswordWhenAsked(
    const QString &password, const char *file = __builtin_FILE(), int line = __builtin_LINE());

template <typename T> T *Find(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

} // namespace quorell::test
