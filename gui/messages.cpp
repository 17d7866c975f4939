#include "messages.h"

#include "qtext.h"
#include "systools/guard.h"
#include "waitcursor.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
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

// A message is shown verbatim up to a size a person can read; beyond it (a broken or hostile
// server sending megabytes) it is cut, since laying out such a text would freeze the client
// for minutes and the box would not fit on any screen.
constexpr qsizetype kMaxShownCharacters = 4000;
constexpr qsizetype kMaxShownLines = 40;

QString Displayable(const QString &text)
{
    qsizetype cut = std::min(text.size(), kMaxShownCharacters);
    qsizetype lineEnd = -1;
    for (qsizetype lines = 0; lines < kMaxShownLines; ++lines) {
        lineEnd = text.indexOf(u'\n', lineEnd + 1);
        if (lineEnd < 0)
            break;
    }
    if (lineEnd >= 0 && lineEnd + 1 < text.size())
        cut = std::min(cut, lineEnd);
    // Never between the two halves of a character outside the Basic Multilingual Plane.
    if (cut > 0 && cut < text.size() && text.at(cut - 1).isHighSurrogate())
        --cut;
    return cut < text.size() ? text.left(cut) + QStringLiteral("\n\u2026") : text;
}

// A message taller than the screen's available area scrolls inside the box, so that the box
// and its buttons stay on the screen; the text itself is left as it is.
void KeepOnScreen(QMessageBox &box)
{
    auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    const QScreen *screen = box.screen();
    if (label == nullptr || grid == nullptr || screen == nullptr)
        return;
    const QRect available = screen->availableGeometry();
    // Room left for the title bar, the margins and the buttons.
    const int reserved = 8 * box.fontMetrics().height();
    const int width
        = std::min(available.width() * 3 / 4, 80 * box.fontMetrics().averageCharWidth());
    const int textHeight = label->fontMetrics()
                               .boundingRect(QRect(0, 0, width, INT_MAX / 2),
                                   Qt::TextWordWrap | Qt::TextExpandTabs, label->text())
                               .height();
    const int room = std::max(available.height() - reserved, 4 * box.fontMetrics().height());
    if (textHeight <= room)
        return;

    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    const int index = grid->indexOf(label);
    if (index < 0)
        return;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(label);
    auto *scroll = new QScrollArea(&box);
    scroll->setObjectName(QStringLiteral("messageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    label->setWordWrap(true);
    scroll->setWidget(label);
    const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    scroll->setFixedSize(width + bar, room);
    grid->addWidget(scroll, row, column, rowSpan, columnSpan);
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
    box.setText(Displayable(text));
    box.setStandardButtons(QMessageBox::Ok);
    KeepOnScreen(box);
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
    box.setText(Displayable(ErrorText(error) + u'.'));
    QPushButton *carryOn = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
    QPushButton *end = box.addButton(QStringLiteral("End program"), QMessageBox::DestructiveRole);
    carryOn->setObjectName(QStringLiteral("continueButton"));
    end->setObjectName(QStringLiteral("endProgramButton"));
    box.setDefaultButton(carryOn);
    box.setEscapeButton(carryOn);
    KeepOnScreen(box);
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
