#include "messages.h"

#include "messageview.h"
#include "qtext.h"
#include "systools/guard.h"
#include "waitcursor.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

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

// Texts longer than this never go into the box's own label: laying out a long text there
// takes seconds, and it could not fit the screen anyway.
constexpr qsizetype kLabelAtMost = 4000;

// How much of a message in a view a screen reader is given to read as the box appears, as it
// reads a box's own label; the view itself holds the whole message, to be read line by line.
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

// A box whose text goes into its own label where the box, as Qt sizes it for that text, fits
// the screen's available area with its frame (the box then looks as every message box does),
// and otherwise whole into a view that wraps every line, however long its words, and scrolls,
// so that the box and its buttons stay on the screen and every character can be reached. Qt
// sizes a box only as it is shown, so the choice is made then, before it reaches the screen.
class MessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

    void SetMessage(const QString &text)
    {
        text_ = text;
        if (text.size() <= kLabelAtMost)
            setText(text);
        else
            UseView();
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        if (event->spontaneous() || screen() == nullptr)
            return;
        if (view_ == nullptr && !LabelFits())
            UseView();
        if (view_ != nullptr && !Fits()) {
            // The view gives up what the box is over by, down to a few lines of its own.
            const QSize over = Frame().size() - screen()->availableGeometry().size();
            const int line = view_->fontMetrics().lineSpacing();
            view_->setFixedSize(std::max(view_->width() - std::max(over.width(), 0), 8 * line),
                std::max(view_->height() - std::max(over.height(), 0), 3 * line));
            Relayout();
        }
        adjustPosition(parentWidget());
    }

private:
    QLabel *Label() const { return findChild<QLabel *>(QStringLiteral("qt_msgbox_label")); }

    // The box as it will stand on the screen, frame included.
    QRect Frame() const { return rect().marginsAdded(ExpectedFrame(*this)); }

    bool Fits() const
    {
        const QSize available = screen()->availableGeometry().size();
        const QSize frame = Frame().size();
        return frame.width() <= available.width() && frame.height() <= available.height();
    }

    // Within the screen, and every word whole on its line: Qt breaks a word longer than the
    // widest label it allows anywhere, which the view does too, with every line in reach.
    bool LabelFits() const
    {
        const QLabel *label = Label();
        if (label == nullptr || !Fits())
            return false;
        const int width = label->contentsRect().width();
        const QRect needed = label->fontMetrics().boundingRect(
            QRect(0, 0, width, INT_MAX / 2), Qt::TextWordWrap | Qt::TextExpandTabs, text_);
        return needed.width() <= width;
    }

    void UseView()
    {
        QLabel *label = Label();
        auto *grid = qobject_cast<QGridLayout *>(layout());
        const int index = grid != nullptr && label != nullptr ? grid->indexOf(label) : -1;
        if (index < 0)
            return setText(text_);
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        grid->removeWidget(label);
        label->hide();
        view_ = new MessageView(text_, this);
        view_->setObjectName(QStringLiteral("messageView"));
        // A screen reader reads an alert's labels as it appears, and else its description.
        setAccessibleDescription(Spoken(text_));
        const QRect available
            = screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 800, 600);
        const QFontMetrics metrics = fontMetrics();
        // Room left for the title bar, the margins and the buttons.
        const int height
            = std::max(available.height() - 8 * metrics.height(), 4 * metrics.height());
        const int width = std::min(available.width() * 3 / 4, 80 * metrics.averageCharWidth());
        const int bar = view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
        view_->setFixedSize(width + bar, height);
        grid->addWidget(view_, row, column, rowSpan, columnSpan);
        // Made while the box is being shown, it would be shown only later, after the box has
        // been sized without it.
        view_->show();
        Relayout();
    }

    // The label gives up its text to the view; setting it lays the box out again once it is
    // visible (before, Qt sizes it when it is shown).
    void Relayout() { setText(QString()); }

    QString text_;
    MessageView *view_ = nullptr;
};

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
    BusyCursor::ReleaseAll();
    MessageBox box(OwnerFor(parent));
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    box.SetMessage(text);
    box.exec();
}

void ShowMessage(QWidget *parent, std::string_view utf8Text)
{
    ShowMessage(parent, FromUtf8(utf8Text));
}

void ReportException(const std::exception_ptr &error)
{
    BusyCursor::ReleaseAll();
    MessageBox box(OwnerFor(nullptr));
    box.setObjectName(QStringLiteral("errorReport"));
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QString::fromUtf16(kApplicationTitle));
    box.setTextFormat(Qt::PlainText);
    QPushButton *carryOn = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
    QPushButton *end = box.addButton(QStringLiteral("End program"), QMessageBox::DestructiveRole);
    carryOn->setObjectName(QStringLiteral("continueButton"));
    end->setObjectName(QStringLiteral("endProgramButton"));
    box.setDefaultButton(carryOn);
    box.setEscapeButton(carryOn);
    box.SetMessage(ErrorText(error) + u'.');
    box.exec();
    if (box.clickedButton() == end)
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
