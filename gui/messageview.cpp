#include "messageview.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace quorell {
namespace {

// Room kept clear around the text, and at the end of each line for what the per-character
// widths leave out (kerning, shaping).
constexpr int kMargin = 4;
constexpr int kTabSpaces = 8;

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

} // namespace

MessageView::MessageView(QString text, QWidget *parent)
    : QAbstractScrollArea(parent)
    , text_(std::move(text))
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    viewport()->setBackgroundRole(QPalette::Window);
    setAccessibleName(text_);
}

QString MessageView::Line(int index) const
{
    const Span span = lines_.at(std::size_t(index));
    return text_.mid(span.start, span.length);
}

int MessageView::Advance(qsizetype at, qsizetype length) const
{
    const QFontMetrics metrics = fontMetrics();
    if (length == 2)
        return metrics.horizontalAdvance(text_.mid(at, 2));
    const char16_t unit = text_.at(at).unicode();
    if (advances_.empty())
        advances_.assign(0x10000, -1);
    qint16 &cached = advances_[unit];
    if (cached < 0) {
        const int width = unit == u'\t' ? kTabSpaces * metrics.horizontalAdvance(QChar(u' '))
                                        : metrics.horizontalAdvance(QChar(unit));
        cached = qint16(std::clamp(width, 0, 0x7fff));
    }
    return cached;
}

void MessageView::Wrap()
{
    // Not before the view has its size: a line a few pixels wide would hold one character.
    if (viewport()->width() < 8 * kMargin)
        return;
    const int width = viewport()->width() - 3 * kMargin;
    wrappedAt_ = viewport()->width();
    lines_.clear();
    qsizetype lineStart = 0;
    qsizetype breakAt = -1; // just after the last blank of the line, where it may be broken
    int used = 0, usedAtBreak = 0;
    const qsizetype size = text_.size();
    for (qsizetype at = 0; at < size;) {
        const QChar c = text_.at(at);
        if (c == u'\n') {
            lines_.push_back({ lineStart, at - lineStart });
            lineStart = ++at;
            used = 0;
            breakAt = -1;
            continue;
        }
        // The two halves of a character outside the Basic Multilingual Plane stay together.
        const qsizetype unit
            = c.isHighSurrogate() && at + 1 < size && text_.at(at + 1).isLowSurrogate() ? 2 : 1;
        const int advance = Advance(at, unit);
        while (used + advance > width && at > lineStart) {
            if (breakAt > lineStart) {
                lines_.push_back({ lineStart, breakAt - lineStart });
                lineStart = breakAt;
                used -= usedAtBreak;
            } else {
                // A word longer than the line is broken where the line ends.
                lines_.push_back({ lineStart, at - lineStart });
                lineStart = at;
                used = 0;
            }
            breakAt = -1;
        }
        used += advance;
        at += unit;
        if (IsBlank(c)) {
            breakAt = at;
            usedAtBreak = used;
        }
    }
    lines_.push_back({ lineStart, size - lineStart });

    const int lineHeight = std::max(1, fontMetrics().lineSpacing());
    const int shown = std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight);
    verticalScrollBar()->setRange(0, std::max(0, LineCount() - shown));
    verticalScrollBar()->setPageStep(shown);
    verticalScrollBar()->setSingleStep(1);
}

void MessageView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    Wrap();
}

void MessageView::paintEvent(QPaintEvent *)
{
    if (wrappedAt_ != viewport()->width())
        Wrap();
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = std::max(1, metrics.lineSpacing());
    const int first = verticalScrollBar()->value();
    const int last = std::min(LineCount(), first + viewport()->height() / lineHeight + 2);
    const QString tab(kTabSpaces, u' ');
    for (int index = first; index < last; ++index) {
        QString line = Line(index);
        line.replace(u'\t', tab);
        painter.drawText(
            QPoint(kMargin, kMargin + (index - first) * lineHeight + metrics.ascent()), line);
    }
}

void MessageView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Home)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    else if (event->key() == Qt::Key_End)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    else
        QAbstractScrollArea::keyPressEvent(event);
}

} // namespace quorell
