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
#include <QStyle>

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

// Texts longer than this are not measured for the box's own label: laying out a long text
// there takes seconds, and it could not fit the screen anyway.
constexpr qsizetype kMeasuredAtMost = 4000;

// Puts the text into the box: in the box's own label where it fits the screen's available
// area as it stands (the box then looks as every message box does), else whole in a view
// that wraps every line, however long its words, and scrolls, so that the box and its
// buttons stay on the screen and every character can be reached.
void PlaceText(QMessageBox &box, const QString &text)
{
    auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    const QScreen *screen = box.screen();
    if (label == nullptr || grid == nullptr || screen == nullptr)
        return box.setText(text);
    const QRect available = screen->availableGeometry();
    const QFontMetrics metrics = box.fontMetrics();
    // Room left for the title bar, the margins and the buttons.
    const int room = std::max(available.height() - 8 * metrics.height(), 4 * metrics.height());
    const int width = std::min(available.width() * 3 / 4, 80 * metrics.averageCharWidth());
    if (text.size() <= kMeasuredAtMost) {
        // Wider than the width only where a word is longer than a line.
        const QRect needed = label->fontMetrics().boundingRect(
            QRect(0, 0, width, INT_MAX / 2), Qt::TextWordWrap | Qt::TextExpandTabs, text);
        if (needed.height() <= room && needed.width() <= width)
            return box.setText(text);
    }

    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    const int index = grid->indexOf(label);
    if (index < 0)
        return box.setText(text);
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(label);
    label->hide();
    auto *view = new MessageView(text, &box);
    view->setObjectName(QStringLiteral("messageView"));
    const int bar = view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    view->setFixedSize(width + bar, room);
    grid->addWidget(view, row, column, rowSpan, columnSpan);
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
    BusyCursor::ReleaseAll();
    QMessageBox box(OwnerFor(parent));
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    PlaceText(box, text);
    box.exec();
}

void ShowMessage(QWidget *parent, std::string_view utf8Text)
{
    ShowMessage(parent, FromUtf8(utf8Text));
}

void ReportException(const std::exception_ptr &error)
{
    BusyCursor::ReleaseAll();
    QMessageBox box(OwnerFor(nullptr));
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
    PlaceText(box, ErrorText(error) + u'.');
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
