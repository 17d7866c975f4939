#include "look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>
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

QPalette KeepLightPalette(QWidget *window)
{
    QPalette light = QApplication::palette(window);
    // A dark palette (light text on a dark window) gives way to a light one, made as Qt makes a
    // palette from one colour: Fusion's light window grey.
    if (light.color(QPalette::WindowText).lightness() > light.color(QPalette::Window).lightness())
        light = QPalette(QColor(0xEF, 0xEF, 0xEF));
    // Set role by role: a palette as the platform gives it marks no role as set, and a child
    // inherits only the roles set.
    QPalette palette;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto each = static_cast<QPalette::ColorGroup>(group);
            const auto which = static_cast<QPalette::ColorRole>(role);
            palette.setBrush(each, which, light.brush(each, which));
        }
    }
    window->setPalette(palette);
    return palette;
}

void CentreOnScreen(QWidget *window)
{
    const QScreen *screen = window->screen();
    if (screen == nullptr)
        return;
    const QRect available = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(available.center());
    // Never above or left of the screen, where the title bar could not be reached.
    frame.moveTopLeft(
        QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
    window->move(frame.topLeft());
}

namespace {

// What a window manager's frame takes beside and below a window, and adds to its title bar.
constexpr int kFrameBorders = 8;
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
        // The style's own margin on each side of a button's caption.
        QStyleOptionButton option;
        option.initFrom(button);
        const int margins
            = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        return metrics.horizontalAdvance(button->text()) + margins <= room.width()
            && button->sizeHint().height() <= room.height();
    }
    if (auto *edit = qobject_cast<QLineEdit *>(placed.widget))
        return edit->sizeHint().height() <= room.height();
    return true;
}

// What a window may take of its screen: the available area less the frame the window manager
// adds, which is not known before the window shows; a title bar is about as tall as a line of
// the title's font, with room to spare.
QSize RoomOnScreen(const QWidget *form)
{
    const QScreen *screen = form->screen();
    if (screen == nullptr)
        return QSize(INT_MAX, INT_MAX);
    const QSize available = screen->availableGeometry().size();
    const int titleBar
        = std::max(form->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, form),
              2 * form->fontMetrics().height())
        + kFrameBorders;
    return QSize(
        available.width() - 2 * kFrameBorders, available.height() - titleBar - kFrameBorders);
}

// The view a form too large for its screen scrolls in. When it first shows it brings the
// form's keyboard controls (the code box and Proceed, the password box and Start) into sight
// together, and from then on the keyboard's focus brings what it reaches into sight.
class FormScroll final : public QScrollArea {
public:
    void KeepInSight(const QRect &controls) { controls_ = controls; }

protected:
    void showEvent(QShowEvent *event) override
    {
        QScrollArea::showEvent(event);
        if (placed_ || controls_.isEmpty())
            return;
        placed_ = true;
        const QPoint centre = controls_.center();
        ensureVisible(centre.x(), centre.y(), controls_.width() / 2 + kFrameBorders,
            controls_.height() / 2 + kFrameBorders);
    }

private:
    QRect controls_;
    bool placed_ = false;
};

// A form larger than its screen keeps its size and layout, inside a window that fits, and its
// content scrolls. False when it fits.
bool ScrollsWithinScreen(QWidget *form, QWidget *content, QSize formSize)
{
    const QSize room = RoomOnScreen(form);
    if (formSize.width() <= room.width() && formSize.height() <= room.height())
        return false;
    auto *scroll = new FormScroll;
    QRect controls;
    for (QWidget *child : content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child->focusPolicy() != Qt::NoFocus)
            controls = controls.united(child->geometry());
    }
    scroll->KeepInSight(controls);
    scroll->setObjectName(QStringLiteral("formScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    if (auto *mainWindow = qobject_cast<QMainWindow *>(form)) {
        mainWindow->takeCentralWidget();
        content->setFixedSize(formSize);
        scroll->setWidget(content);
        mainWindow->setCentralWidget(scroll);
    } else {
        // A dialog holds its components itself: they move, in their order, into a content
        // widget of their own, and the order the keyboard takes them in is kept.
        auto *inner = new QWidget;
        inner->setObjectName(QStringLiteral("formContent"));
        QList<QWidget *> chain;
        for (QWidget *next = form->nextInFocusChain(); next != form;
             next = next->nextInFocusChain())
            chain.append(next);
        for (QWidget *child : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child->isWindow())
                continue;
            const QRect where = child->geometry();
            child->setParent(inner);
            child->setGeometry(where);
            child->show();
        }
        QWidget *previous = nullptr;
        for (QWidget *each : chain) {
            if (each->focusPolicy() == Qt::NoFocus || !inner->isAncestorOf(each))
                continue;
            if (previous != nullptr)
                QWidget::setTabOrder(previous, each);
            previous = each;
        }
        inner->setFixedSize(formSize);
        scroll->setWidget(inner);
        auto *layout = new QVBoxLayout(form);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
    }
    const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    const bool tall = formSize.height() > room.height();
    const bool wide = formSize.width() + (tall ? bar : 0) > room.width();
    form->setFixedSize(std::min(formSize.width() + (tall ? bar : 0), room.width()),
        std::min(formSize.height() + (wide ? bar : 0), room.height()));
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
    if (!ScrollsWithinScreen(form, content, formSize))
        form->setFixedSize(formSize);
    return factor;
}

} // namespace quorell
