#include "guitest.h"

#include "store/store.h"

#include "gui/masterpass.h"
#include "gui/messageview.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace quorell::test {

namespace {

// The one watcher of modal windows: polls the active modal window and gives each fresh one to
// the first waiting action that takes it, or else to the innermost DialogAnswerer. Answers run
// from the event loop, not from the poll, so that a window an answer opens (and whose loop
// runs inside the answer) is seen too.
class ModalWatcher {
public:
    static ModalWatcher &Instance()
    {
        if (watcher_ == nullptr)
            watcher_ = new ModalWatcher; // lives as long as the application
        return *watcher_;
    }
    static ModalWatcher *Existing() { return watcher_; }

    void Wait(std::function<void(QWidget *)> action, QWidget *previous, int timeoutMs,
        const char *file, int line)
    {
        Waiter waiter { std::move(action), previous, {}, timeoutMs, file, line };
        waiter.elapsed.start();
        waiters_.push_back(std::move(waiter));
        Poll(); // a window already open counts
    }

    // The actions still waiting when a test ends: each is a window the test expected that
    // never opened, and fails the test.
    void FailWaiting()
    {
        const QList<Waiter> left = std::move(waiters_);
        waiters_.clear();
        for (const Waiter &waiter : left)
            Fail(waiter, "still waited for when the test ended");
    }
    void Add(DialogAnswerer *answerer) { answerers_.push_back(answerer); }
    void Remove(DialogAnswerer *answerer) { answerers_.removeAll(answerer); }

private:
    struct Waiter {
        std::function<void(QWidget *)> action;
        QPointer<QWidget> previous;
        QElapsedTimer elapsed;
        int timeoutMs = 0;
        const char *file = nullptr; // where the test queued it
        int line = 0;
    };

    static void Fail(const Waiter &waiter, const char *why)
    {
        const QByteArray message
            = "the modal window queued here never opened (" + QByteArray(why) + ")";
        QTest::qFail(message.constData(), waiter.file, waiter.line);
    }

    ModalWatcher()
    {
        timer_.callOnTimeout([this] { Poll(); });
        timer_.start(5);
    }

    void Poll()
    {
        waiters_.removeIf([](const Waiter &waiter) {
            const bool expired = waiter.elapsed.elapsed() > waiter.timeoutMs;
            if (expired)
                Fail(waiter, "timed out");
            return expired;
        });
        QPointer<QWidget> modal = QApplication::activeModalWidget();
        if (modal.isNull() || !modal->isVisible()) {
            handed_ = nullptr;
            return;
        }
        // A window goes to one waiting action while it stays the active one; once another
        // window has been active, it may go to the next.
        if (modal != handed_)
            handed_ = nullptr;
        for (auto waiter = waiters_.begin(); handed_.isNull() && waiter != waiters_.end();
             ++waiter) {
            if (waiter->previous == modal)
                continue;
            auto action = std::move(waiter->action);
            waiters_.erase(waiter);
            handed_ = modal;
            return Later([modal, action] {
                if (!modal.isNull())
                    action(modal);
            });
        }
        // The answerer also gets what an action passed over (an action waiting for the
        // password dialog lets the message before it through).
        if (answerers_.isEmpty() || answered_.contains(modal))
            return;
        answered_.removeAll(nullptr);
        answered_.append(modal);
        Later([this, modal] {
            if (!modal.isNull() && !answerers_.isEmpty())
                answerers_.back()->Answer(modal);
        });
    }

    static void Later(std::function<void()> call)
    {
        QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
    }

    QTimer timer_;
    QList<Waiter> waiters_;
    QList<DialogAnswerer *> answerers_;
    QList<QPointer<QWidget>> answered_; // by an answerer, each once
    QPointer<QWidget> handed_; // to an action, while it stays the active window
    static inline ModalWatcher *watcher_ = nullptr;
};

} // namespace

void OnNextModal(std::function<void(QWidget *)> action, QWidget *previous, int timeoutMs,
    const char *file, int line)
{
    ModalWatcher::Instance().Wait(std::move(action), previous, timeoutMs, file, line);
}

DialogAnswerer::DialogAnswerer()
{
    ModalWatcher::Instance().Add(this);
}

DialogAnswerer::~DialogAnswerer()
{
    ModalWatcher::Instance().Remove(this);
}

void DialogAnswerer::Answer(QWidget *modal)
{
    if (seen)
        seen(modal);
    if (IsMessage(modal)) {
        if (modal->objectName() == QStringLiteral("errorReport")) {
            reports << modal->windowTitle() + QStringLiteral(": ") + ModalText(modal);
            if (auto *carryOn = modal->findChild<QPushButton *>(QStringLiteral("continueButton")))
                carryOn->click();
        } else {
            messages << ModalText(modal);
            if (QAbstractButton *ok = OkButton(modal))
                ok->click();
            else
                modal->close();
        }
    } else if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        InputBox shown { input->windowTitle(), input->labelText(), input->textValue(), {},
            input->textEchoMode(), input->width() };
        auto *edit = input->findChild<QLineEdit *>();
        auto *buttons = input->findChild<QDialogButtonBox *>();
        if (retype && edit != nullptr) {
            edit->setText(*retype);
            shown.shownWhileTyped = edit->displayText();
            buttons->button(QDialogButtonBox::Ok)->click();
        } else {
            buttons->button(QDialogButtonBox::Cancel)->click();
        }
        inputBoxes << shown;
    } else if (auto *dialog = qobject_cast<TForm2 *>(modal)) {
        // Once: the dialog is the active modal again for a moment after its input box closes.
        if (!password || passwordDialogs_.contains(dialog))
            return;
        passwordDialogs_.append(dialog);
        Find<QLineEdit>(dialog, "Edit1")->setText(*password);
        Find<QPushButton>(dialog, "Button1")->click();
    }
}

bool IsMessage(QWidget *modal)
{
    return qobject_cast<QMessageBox *>(modal) != nullptr
        || (modal != nullptr && modal->findChild<MessageView *>() != nullptr);
}

QString ModalText(QWidget *modal)
{
    if (!IsMessage(modal))
        return {};
    // A text too long for a message box is in a view of its own.
    if (auto *view = modal->findChild<MessageView *>())
        return view->Text();
    return static_cast<QMessageBox *>(modal)->text();
}

QAbstractButton *OkButton(QWidget *modal)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        return box->button(QMessageBox::Ok);
    if (auto *buttons = modal != nullptr ? modal->findChild<QDialogButtonBox *>() : nullptr)
        return buttons->button(QDialogButtonBox::Ok);
    return nullptr;
}

void DismissNextMessage(QStringList *texts, QWidget *previous, const char *file, int line)
{
    OnNextModal(
        [texts](QWidget *modal) {
            if (texts != nullptr)
                texts->append(ModalText(modal));
            if (QAbstractButton *ok = OkButton(modal))
                ok->click();
            else
                modal->close();
        },
        previous, 10000, file, line);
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

ModalWatchdog::~ModalWatchdog()
{
    // Actions still waiting belong to the test that is ending (and may point into it): each is
    // a window that never opened, and fails the test.
    if (ModalWatcher *watcher = ModalWatcher::Existing())
        watcher->FailWaiting();
}

void WriteStoreFor(const Settings &settings, std::string_view password)
{
    WriteStore(StorePath(settings.storeDirectory), PasswordDigest(settings.passwordKey, password));
}

void EnterPasswordWhenAsked(const QString &password, const char *file, int line)
{
    OnNextModal(
        [password](QWidget *modal) {
            auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("Edit1"));
            auto *start = modal->findChild<QPushButton *>(QStringLiteral("Button1"));
            if (edit == nullptr || start == nullptr) {
                modal->close();
                return;
            }
            edit->setText(password);
            start->click();
        },
        nullptr, 10000, file, line);
}

} // namespace quorell::test
