#include "messages.h"

#include "messageview.h"
#include "qtext.h"
#include "systools/guard.h"
#include "waitcursor.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace quorell {
namespace {

// Message boxes belong to the visible window, so an always-on-top main window never
// hides them.
QWidget *OwnerFor(QWidget *parent)
{
    if (parent != nullptr && parent->isVisible())
        return parent;
    return QApplication::activeModalWidget() != nullptr ? QApplication::activeModalWidget()
                                                        : QApplication::activeWindow();
}

// Texts longer than this never go into a message box's label: laying out a long text there
// takes seconds, and it could not fit the screen anyway.
constexpr qsizetype kLabelAtMost = 4000;

// How much of a long message a screen reader is given to read as its box appears, as it reads
// a box's own label; the view itself holds the whole message, to be read line by line.
constexpr qsizetype kSpokenAtMost = 20000;

// The message, or as much of it as is read at first, cut at a line's end or a blank.
QString Spoken(const QString &text)
{
    if (text.size() <= kSpokenAtMost)
        return text;
    const QStringView head = QStringView(text).left(kSpokenAtMost);
    qsizetype cut = head.lastIndexOf(u'\n');
    if (cut < kSpokenAtMost / 2)
        cut = head.lastIndexOf(u' ');
    if (cut < kSpokenAtMost / 2)
        cut = text.at(kSpokenAtMost - 1).isHighSurrogate() ? kSpokenAtMost - 1 : kSpokenAtMost;
    return text.left(cut);
}

// Room the window manager's frame takes around a box that has not been mapped yet: a title bar
// of three lines of text, and at least 40 pixels (GNOME's takes 37), or the frame the owner's
// window really got, if larger.
QMargins ExpectedFrame(const QWidget &box)
{
    QMargins frame;
    if (const QWidget *owner = box.parentWidget(); owner != nullptr) {
        if (const QWindow *window = owner->window()->windowHandle(); window != nullptr)
            frame = window->frameMargins();
    }
    frame.setTop(std::max({ frame.top(), 3 * box.fontMetrics().height(), 40 }));
    return frame;
}

// How far the box, framed, is over its screen's available area in each direction (none: 0).
QSize Over(const QWidget &box)
{
    const QScreen *screen = box.screen();
    if (screen == nullptr)
        return {};
    const QSize over
        = box.rect().marginsAdded(ExpectedFrame(box)).size() - screen->availableGeometry().size();
    return over.expandedTo(QSize(0, 0));
}

// What a box offers besides its text: its title, icon and buttons, and where it stands.
struct Look {
    QString objectName;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The error report's icon says what the box is, for those who cannot see it.
    QString accessibleName;
    struct Button {
        QString text; // empty: OK
        QString objectName;
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    };
    std::vector<Button> buttons { Button {} };
};

// Gives the box its look and its text; returns its buttons, in the look's order.
std::vector<QPushButton *> Fill(QMessageBox &box, const Look &look, const QString &text)
{
    box.setObjectName(look.objectName);
    box.setTextFormat(Qt::PlainText);
    box.setIcon(look.icon);
    box.setWindowTitle(look.title);
    if (!look.accessibleName.isEmpty())
        box.setAccessibleName(look.accessibleName);
    std::vector<QPushButton *> buttons;
    for (const Look::Button &each : look.buttons) {
        QPushButton *button = each.text.isEmpty() ? box.addButton(QMessageBox::Ok)
                                                  : box.addButton(each.text, each.role);
        button->setObjectName(each.objectName);
        buttons.push_back(button);
    }
    box.setText(text);
    return buttons;
}

// Whether the box, filled, fits the screen as Qt sizes it: Qt settles a message box's size
// only as the box is shown, so it is shown once off the screen, and hidden again.
bool FitsTheScreen(QMessageBox &box, const QString &text)
{
    box.setAttribute(Qt::WA_DontShowOnScreen);
    box.show();
    const bool fits = Over(box).isNull();
    // Qt breaks a word longer than the widest box it allows anywhere, and sizes the box for
    // the word whole: such a text is shown in a view that wraps every line.
    const QFontMetrics metrics = box.fontMetrics();
    const QMargins margins = box.layout() != nullptr ? box.layout()->contentsMargins() : QMargins();
    const int room = box.width() - margins.left() - margins.right()
        - box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box)
        - 4 * metrics.averageCharWidth();
    box.hide();
    box.setAttribute(Qt::WA_DontShowOnScreen, false);
    qsizetype start = 0;
    for (qsizetype at = 0; at <= text.size(); ++at) {
        if (at < text.size() && !text.at(at).isSpace())
            continue;
        if (at > start && metrics.horizontalAdvance(text.mid(start, at - start)) > room)
            return false;
        start = at + 1;
    }
    return fits;
}

QStyle::StandardPixmap StyleIcon(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Question:
        return QStyle::SP_MessageBoxQuestion;
    case QMessageBox::Warning:
        return QStyle::SP_MessageBoxWarning;
    case QMessageBox::Critical:
        return QStyle::SP_MessageBoxCritical;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

// A box for a message too long for a message box: the message in a view that wraps every
// line and scrolls, sized to the screen, with the same buttons. Its buttons stay in reach and
// the whole message can be read, selected and copied.
class LongMessageBox final : public QDialog {
public:
    LongMessageBox(QWidget *owner, const Look &look, const QString &text)
        : QDialog(owner)
    {
        setObjectName(look.objectName);
        setWindowTitle(look.title);
        if (!look.accessibleName.isEmpty())
            setAccessibleName(look.accessibleName);
        auto *layout = new QVBoxLayout(this);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        auto *row = new QHBoxLayout;
        layout->addLayout(row);
        if (look.icon != QMessageBox::NoIcon) {
            auto *icon = new QLabel(this);
            const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
            icon->setPixmap(
                style()->standardIcon(StyleIcon(look.icon), nullptr, this).pixmap(size));
            row->addWidget(icon, 0, Qt::AlignTop);
        }
        view_ = new MessageView(text, this);
        row->addWidget(view_);
        auto *buttons = new QDialogButtonBox(this);
        buttons->setCenterButtons(
            style()->styleHint(QStyle::SH_MessageBox_CenterButtons, nullptr, this));
        layout->addWidget(buttons);
        for (const Look::Button &each : look.buttons) {
            QPushButton *button = each.text.isEmpty()
                ? buttons->addButton(QDialogButtonBox::Ok)
                : buttons->addButton(each.text, QDialogButtonBox::ButtonRole(each.role));
            button->setObjectName(each.objectName);
            // A screen reader reads the button's description as the box appears, and whenever
            // the button gets the focus, as it reads a message box's own label.
            button->setAccessibleDescription(Spoken(text));
            connect(button, &QPushButton::clicked, this, [this, button] {
                clicked_ = button;
                accept();
            });
        }
        // Focus starts on the first button, as in a message box; Tab reaches the message.
        if (!buttons->buttons().isEmpty()) {
            auto *first = static_cast<QPushButton *>(buttons->buttons().constFirst());
            first->setDefault(true);
            first->setFocus();
        }

        const QRect available
            = screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 800, 600);
        const QFontMetrics metrics = fontMetrics();
        // Room left for the title bar, the margins and the buttons.
        const int height
            = std::max(available.height() - 8 * metrics.height(), 4 * metrics.height());
        const int width = std::min(available.width() * 3 / 4, 80 * metrics.averageCharWidth());
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
        view_->setFixedSize(width + bar, height);
    }

    QAbstractButton *Clicked() const { return clicked_; }

protected:
    void showEvent(QShowEvent *event) override
    {
        QDialog::showEvent(event);
        if (event->spontaneous())
            return;
        // The view gives up what the box is over by, down to a few lines of its own.
        layout()->activate();
        const QSize over = Over(*this);
        if (over.isNull())
            return;
        const int line = view_->fontMetrics().lineSpacing();
        view_->setFixedSize(std::max(view_->width() - over.width(), 8 * line),
            std::max(view_->height() - over.height(), 3 * line));
        layout()->activate();
        adjustPosition(parentWidget());
    }

private:
    MessageView *view_ = nullptr;
    QAbstractButton *clicked_ = nullptr;
};

// Shows the text in a message box, or in a box of its own where a message box would not fit;
// gives the object name of the button pressed (empty for OK, or when the box was closed).
QString Present(QWidget *parent, const Look &look, const QString &text)
{
    BusyCursor::ReleaseAll();
    QWidget *owner = OwnerFor(parent);
    if (text.size() <= kLabelAtMost) {
        QMessageBox box(owner);
        const std::vector<QPushButton *> buttons = Fill(box, look, text);
        if (FitsTheScreen(box, text)) {
            // However the box got its focus (a key held as it opened, say), the button a
            // screen reader lands on tells the message.
            for (QPushButton *button : buttons)
                button->setAccessibleDescription(text);
            box.setDefaultButton(buttons.front());
            box.setEscapeButton(buttons.front());
            box.exec();
            return box.clickedButton() != nullptr ? box.clickedButton()->objectName() : QString();
        }
    }
    LongMessageBox box(owner, look, text);
    box.exec();
    return box.Clicked() != nullptr ? box.Clicked()->objectName() : QString();
}

QString ErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace

void ShowMessage(QWidget *parent, const QString &text)
{
    Present(parent, Look {}, text);
}

void ShowMessage(QWidget *parent, std::string_view utf8Text)
{
    ShowMessage(parent, FromUtf8(utf8Text));
}

void ReportException(const std::exception_ptr &error)
{
    Look look;
    look.objectName = QStringLiteral("errorReport");
    look.title = QString::fromUtf16(kApplicationTitle);
    look.icon = QMessageBox::Critical;
    look.accessibleName = look.title + QStringLiteral(" error");
    look.buttons = { { QStringLiteral("Continue"), QStringLiteral("continueButton"),
                         QMessageBox::AcceptRole },
        { QStringLiteral("End program"), QStringLiteral("endProgramButton"),
            QMessageBox::DestructiveRole } };
    if (Present(nullptr, look, ErrorText(error) + u'.') == u"endProgramButton")
        EndProgram();
}

void EndProgram()
{
    // _Exit skips every clean-up: a child still running is ended here.
    EndRunningChild();
    WaitCursorModule::ShutDown();
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace quorell
