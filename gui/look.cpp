#include "look.h"

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>

namespace quorell {

void SetColor(QWidget *widget, QPalette::ColorRole role, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    widget->setPalette(palette);
}

void CentreOnScreen(QWidget *window)
{
    const QScreen *screen = window->screen();
    if (screen == nullptr)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

namespace {

// Room a button's frame takes around its caption.
constexpr int kButtonPadding = 12;
// What a label sized to its text keeps clear of the form's edges, in design pixels.
constexpr int kEdgeMargin = 8;
constexpr double kLargestFactor = 4.0;
constexpr double kFactorStep = 0.01;

struct Placed {
    QWidget *widget;
    QRect described; // in its parent, as the layout description has it
    const SizedToText *sizedToText;
};

QRect Scaled(const QRect &rect, double factor)
{
    return QRect(qRound(rect.x() * factor), qRound(rect.y() * factor),
        qRound(rect.width() * factor), qRound(rect.height() * factor));
}

bool TextFits(const Placed &placed, double factor, QSize formSize)
{
    const QRect room = Scaled(placed.described, factor);
    const QFontMetrics metrics(placed.widget->font());
    if (auto *label = qobject_cast<QLabel *>(placed.widget)) {
        if (label->text().isEmpty())
            return true; // the logo
        if (placed.sizedToText != nullptr) {
            const QSize text = metrics.size(0, label->text());
            const int margin = qRound(kEdgeMargin * factor);
            if (room.y() + text.height() > formSize.height() - margin)
                return false;
            if (!placed.sizedToText->centred)
                return room.x() + text.width() <= formSize.width() - margin;
            const int centre = room.center().x();
            return text.width() <= 2 * (std::min(centre, formSize.width() - centre) - margin);
        }
        if (label->wordWrap()) {
            const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), INT_MAX / 2),
                Qt::TextWordWrap | int(label->alignment()), label->text());
            return needed.width() <= room.width() && needed.height() <= room.height();
        }
        const QSize needed = metrics.size(0, label->text());
        return needed.width() <= room.width() && needed.height() <= room.height();
    }
    if (auto *button = qobject_cast<QAbstractButton *>(placed.widget)) {
        return metrics.horizontalAdvance(button->text()) + kButtonPadding <= room.width()
            && button->sizeHint().height() <= room.height();
    }
    if (auto *edit = qobject_cast<QLineEdit *>(placed.widget))
        return edit->sizeHint().height() <= room.height();
    return true;
}

} // namespace

double FitFormToFont(QWidget *form, QSize area, const std::vector<SizedToText> &sizedToText)
{
    // The form's own components, where they stand: a main window holds them in its central
    // widget (its menu bar is not one of them).
    auto *mainWindow = qobject_cast<QMainWindow *>(form);
    QWidget *content = mainWindow != nullptr ? mainWindow->centralWidget() : form;
    std::vector<Placed> placed;
    for (QWidget *widget : content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        const bool holdsText = qobject_cast<QLabel *>(widget) != nullptr
            || qobject_cast<QAbstractButton *>(widget) != nullptr
            || qobject_cast<QLineEdit *>(widget) != nullptr;
        if (!holdsText)
            continue;
        // Style sheets and the style's metrics are settled before anything is measured.
        widget->ensurePolished();
        const auto sized = std::find_if(sizedToText.begin(), sizedToText.end(),
            [widget](const SizedToText &entry) { return entry.label == widget; });
        placed.push_back(
            { widget, widget->geometry(), sized == sizedToText.end() ? nullptr : &*sized });
    }

    double factor = 1.0;
    const auto fits = [&](double candidate) {
        const QSize formSize(qRound(area.width() * candidate), qRound(area.height() * candidate));
        return std::all_of(placed.begin(), placed.end(),
            [&](const Placed &each) { return TextFits(each, candidate, formSize); });
    };
    while (factor < kLargestFactor && !fits(factor))
        factor += kFactorStep;

    const QSize formSize(qRound(area.width() * factor), qRound(area.height() * factor));
    form->setFixedSize(formSize);
    for (const Placed &each : placed) {
        const QRect room = Scaled(each.described, factor);
        each.widget->setGeometry(room);
        if (each.sizedToText == nullptr)
            continue;
        each.widget->adjustSize();
        const int left
            = each.sizedToText->centred ? room.center().x() - each.widget->width() / 2 : room.x();
        each.widget->move(std::max(0, left), room.y());
    }
    return factor;
}

} // namespace quorell
