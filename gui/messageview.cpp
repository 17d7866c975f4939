/*
 * Cuts a message into lines that fit the viewport, paints those in sight with a caret, and offers
 * the same lines to assistive technology. Wrap turns text_ into lines_, spans of offsets in UTF-16
 * units, and the scroll bar counts in these lines, so its value is the index of the top one.
 * Lookups by offset or point call EnsureWrapped first and cope with lines_ being empty, as it is
 * until the viewport is wide enough to wrap. Wrapping, hit testing and the caret's position share
 * the widths from Advance. Keys, clicks and assistive technology move the caret through SetCaret.
 */
#include "messageview.h"

#include "access.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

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

// The two halves of a character outside the Basic Multilingual Plane count as one.
qsizetype UnitAt(const QString &text, qsizetype at)
{
    // A surrogate without its partner counts as one unit, so stepping by the result does not skip
    // an unrelated character.
    return at + 1 < text.size() && text.at(at).isHighSurrogate() && text.at(at + 1).isLowSurrogate()
        ? 2
        : 1;
}

// The accessibility interface works with int offsets, so a larger value is cut to the nearest int
// instead of wrapping round.
int Clamped(qsizetype value)
{
    return int(std::clamp<qsizetype>(value, INT_MIN, INT_MAX));
}

// Read-only text of many lines, as Qt's own read-only text views are given: a short name
// rather than the text (a megabyte, maybe), and the text through the text interface, lines
// being the view's lines as shown. Nothing can be selected.
class AccessibleView final : public QAccessibleWidget, public SpanTextInterface {
public:
    explicit AccessibleView(MessageView *view)
        : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The result is a void pointer, so the cast to the text interface must come first: with
        // two base classes, that part may lie at another address than this.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.editable = false;
        state.multiLine = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            const QString name = View()->accessibleName();
            return name.isEmpty() ? QStringLiteral("Message") : name;
        }
        if (kind == QAccessible::Value)
            return {};
        return QAccessibleWidget::text(kind);
    }

    void selection(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return Clamped(View()->Caret()); }
    void setCursorPosition(int position) override { View()->SetCaret(position); }
    QString text(int startOffset, int endOffset) const override
    {
        if (startOffset < 0 || startOffset > endOffset)
            return {};
        return View()->Text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return Clamped(View()->Text().size()); }
    QRect characterRect(int offset) const override
    {
        if (offset < 0 || offset >= characterCount())
            return {};
        const QRect rect = View()->CharacterRect(offset);
        return QRect(View()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint inside = View()->viewport()->mapFromGlobal(point);
        // OffsetAt settles on the nearest line for a point outside the text, so points outside the
        // viewport are sorted out here.
        return View()->viewport()->rect().contains(inside) ? Clamped(View()->OffsetAt(inside)) : -1;
    }
    void scrollToSubstring(int startIndex, int) override { View()->ShowOffset(startIndex); }
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        // One run without attributes over the whole text.
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    MessageView *View() const { return static_cast<MessageView *>(widget()); }

    // Line boundaries follow the view's wrapping, while the other kinds are worked out by SpanAt
    // from the text alone. The special offsets are resolved before the range check, which would
    // reject them as negative. The offset just past the last character is accepted, except in an
    // empty text.
    TextSpan Span(int offset, QAccessible::TextBoundaryType boundary) const override
    {
        // Qt's own conventions: -2 is the caret, -1 the end.
        if (offset == -2)
            offset = cursorPosition();
        else if (offset == -1)
            offset = characterCount();
        if (offset < 0 || offset > characterCount() || characterCount() == 0)
            return {};
        if (boundary != QAccessible::LineBoundary)
            return SpanAt(View()->Text(), offset, boundary);
        const int line = View()->LineAt(offset);
        return { Clamped(View()->LineStart(line)), Clamped(View()->LineEnd(line)) };
    }
};

// Null for any other object leaves it to Qt's other accessibility factories.
QAccessibleInterface *Factory(const QString &, QObject *object)
{
    if (auto *view = qobject_cast<MessageView *>(object))
        return AccessibleMessageView(view);
    return nullptr;
}

} // namespace

QAccessibleInterface *AccessibleMessageView(MessageView *view)
{
    return new AccessibleView(view);
}

MessageView::MessageView(QString text, QWidget *parent)
    : QAbstractScrollArea(parent)
    , text_(std::move(text))
{
    // The initialiser of the static runs once per process, so all views share one factory. It
    // comes before the query below, which relies on it.
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
    // An interface Qt made while the view was being built would be its generic one.
    if (QAccessible::isActive()) {
        // While the base class was being built, the object was not yet a MessageView, so the cast
        // in Factory could not succeed. Deleting an interface without text from Qt's cache makes
        // the next query ask Factory again.
        QAccessibleInterface *made = QAccessible::queryAccessibleInterface(this);
        if (made != nullptr && made->textInterface() == nullptr)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    // With the bar always shown, the viewport's width does not depend on how many lines the
    // wrapping gives.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    viewport()->setBackgroundRole(QPalette::Window);
}

QString MessageView::Line(int index) const
{
    // The index must be below LineCount(), or at() throws. The span leaves out the newline that
    // ended the line.
    const Span span = lines_.at(std::size_t(index));
    return text_.mid(span.start, span.length);
}

// Measures each UTF-16 unit once and then reads its width from a table of 65536 entries, made on
// first use. A surrogate pair (length 2) has no single index there and is measured each time. A
// tab is as wide as kTabSpaces spaces wherever it stands, not up to a tab stop, which matches what
// paintEvent draws.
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
        // A negative entry means not measured yet, so a negative width is stored as 0. The upper
        // limit is the largest qint16.
        cached = qint16(std::clamp(width, 0, 0x7fff));
    }
    return cached;
}

int MessageView::LineHeight() const
{
    // At least 1, because other methods divide by it.
    return std::max(1, fontMetrics().lineSpacing());
}

int MessageView::LinesShown() const
{
    // Counts whole lines only: a height of 208 with lines of 16 gives (208 - 8) / 16 = 12. The
    // minimum of 1 keeps a page step from being zero.
    return std::max(1, (viewport()->height() - 2 * kMargin) / LineHeight());
}

// Walks the text once, adding up widths in used, and ends a line at a newline, after its last
// blank, or before the character that no longer fits. The spans follow the text in order and leave
// out only the newlines. Once it has run to its end, lines_ holds at least one span, even for an
// empty text.
void MessageView::Wrap()
{
    // Not before the view has its size: a line a few pixels wide would hold one character.
    if (viewport()->width() < 8 * kMargin)
        return;
    // One margin on each side and a third for what the widths leave out: a viewport of 412 pixels
    // leaves 400 for characters.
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
        const qsizetype unit = c.isHighSurrogate() ? UnitAt(text_, at) : 1;
        const int advance = Advance(at, unit);
        // A loop, because what is carried over to the new line may still leave no room. The test
        // at > lineStart lets a character wider than the line stand alone on it; without it the
        // loop would not end.
        while (used + advance > width && at > lineStart) {
            if (breakAt > lineStart) {
                lines_.push_back({ lineStart, breakAt - lineStart });
                lineStart = breakAt;
                // What follows the blank keeps its width on the new line. With "aaaa bbbbbb", 10
                // pixels a character and a width of 100, the sixth b finds used at 100: the line
                // {0, 5} is stored, the next starts at 5, and used becomes 100 - 50 = 50.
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
    // The rest after the last break, an empty line when the text ends in a newline.
    lines_.push_back({ lineStart, size - lineStart });

    // The highest value puts the last line at the bottom of the view: 100 lines with 12 shown give
    // a range of 0 to 88.
    verticalScrollBar()->setRange(0, std::max(0, LineCount() - LinesShown()));
    verticalScrollBar()->setPageStep(LinesShown());
    verticalScrollBar()->setSingleStep(1);
}

void MessageView::EnsureWrapped()
{
    // Height does not affect where lines break, so only the width is compared. When Wrap finds too
    // little room it leaves wrappedAt_ alone, and a later call tries again.
    if (wrappedAt_ != viewport()->width())
        Wrap();
}

int MessageView::LineAt(qsizetype offset)
{
    EnsureWrapped();
    if (lines_.empty())
        return 0;
    // The last line starting at or before the offset; a line end belongs to the line it ends.
    const auto after = std::upper_bound(lines_.begin(), lines_.end(), offset,
        [](qsizetype value, const Span &line) { return value < line.start; });
    return int(std::max<std::ptrdiff_t>(after - lines_.begin() - 1, 0));
}

qsizetype MessageView::LineStart(int index)
{
    EnsureWrapped();
    return lines_.empty() ? 0 : lines_.at(std::size_t(std::clamp(index, 0, LineCount() - 1))).start;
}

qsizetype MessageView::LineEnd(int index)
{
    EnsureWrapped();
    if (lines_.empty() || index + 1 >= LineCount())
        return text_.size();
    return lines_.at(std::size_t(std::max(index + 1, 0))).start;
}

int MessageView::AdvanceWithin(int line, qsizetype offset) const
{
    const Span span = lines_.at(std::size_t(line));
    int width = 0;
    for (qsizetype at = span.start; at < std::min(offset, span.start + span.length);) {
        const qsizetype unit = UnitAt(text_, at);
        width += Advance(at, unit);
        at += unit;
    }
    return width;
}

QRect MessageView::CharacterRect(qsizetype offset)
{
    EnsureWrapped();
    if (lines_.empty())
        return {};
    const int line = LineAt(offset);
    const int x = kMargin + AdvanceWithin(line, offset);
    const int y = kMargin + (line - verticalScrollBar()->value()) * LineHeight();
    const bool drawn = offset < text_.size() && text_.at(offset) != u'\n';
    const int width = drawn ? Advance(offset, UnitAt(text_, offset)) : 1;
    return QRect(x, y, std::max(width, 1), LineHeight());
}

qsizetype MessageView::OffsetAt(QPoint point)
{
    EnsureWrapped();
    if (lines_.empty())
        return 0;
    const int line = std::clamp(
        verticalScrollBar()->value() + (point.y() - kMargin) / LineHeight(), 0, LineCount() - 1);
    const Span span = lines_.at(std::size_t(line));
    int x = kMargin;
    qsizetype at = span.start;
    while (at < span.start + span.length) {
        const qsizetype unit = UnitAt(text_, at);
        const int advance = Advance(at, unit);
        // The character's middle decides which side of it is meant: for one from x = 4 with a
        // width of 10, a point at 8 gives the offset before it and a point at 9 the one after.
        if (x + advance / 2 > point.x())
            break;
        x += advance;
        at += unit;
    }
    return at;
}

void MessageView::ShowOffset(qsizetype offset)
{
    const int line = LineAt(offset);
    QScrollBar *bar = verticalScrollBar();
    if (line < bar->value())
        bar->setValue(line);
    else if (line >= bar->value() + LinesShown())
        bar->setValue(line - LinesShown() + 1);
}

void MessageView::SetCaret(qsizetype offset)
{
    // Callers may overshoot, as the Left key does at offset 0 by asking for -1. An offset inside a
    // surrogate pair then moves back to its start.
    offset = std::clamp<qsizetype>(offset, 0, text_.size());
    if (offset > 0 && offset < text_.size() && text_.at(offset).isLowSurrogate()
        && text_.at(offset - 1).isHighSurrogate())
        --offset;
    // Done before the test for an unchanged caret, so that a caret scrolled out of sight comes
    // back even when it does not move.
    ShowOffset(offset);
    if (offset == caret_)
        return;
    caret_ = offset;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, Clamped(caret_));
        QAccessible::updateAccessibility(&moved);
    }
}

// The argument's type alone picks this overload: an int is taken as a line index, a qsizetype as
// an offset into the text.
qsizetype MessageView::LineStart(qsizetype offset)
{
    EnsureWrapped();
    return lines_.empty() ? 0 : lines_.at(std::size_t(LineAt(offset))).start;
}

qsizetype MessageView::LineEnd(qsizetype offset)
{
    EnsureWrapped();
    if (lines_.empty())
        return text_.size();
    const Span span = lines_.at(std::size_t(LineAt(offset)));
    // Stops before the newline, whereas the overload by index gives the start of the next line.
    return span.start + span.length;
}

void MessageView::MoveLines(int count)
{
    EnsureWrapped();
    if (lines_.empty())
        return;
    const int line = LineAt(caret_);
    const int target = std::clamp(line + count, 0, LineCount() - 1);
    const Span span = lines_.at(std::size_t(target));
    // Counted in UTF-16 units, not pixels, and cut below to the target line's length.
    const qsizetype column = caret_ - lines_.at(std::size_t(line)).start;
    // A page moves the view with the caret, as far as it can go.
    if (count > 1 || count < -1)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + (target - line));
    SetCaret(span.start + std::min(column, span.length));
}

void MessageView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Wraps even when the width is unchanged, because the scroll bar's range and page step depend
    // on the height.
    Wrap();
}

void MessageView::paintEvent(QPaintEvent *)
{
    EnsureWrapped();
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = LineHeight();
    const int first = verticalScrollBar()->value();
    // The two extra lines cover the division's remainder and a line cut off at the bottom edge: a
    // height of 100 with lines of 16 paints up to 6 + 2 = 8.
    const int last = std::min(LineCount(), first + viewport()->height() / lineHeight + 2);
    const QString tab(kTabSpaces, u' ');
    for (int index = first; index < last; ++index) {
        QString line = Line(index);
        line.replace(u'\t', tab);
        painter.drawText(
            QPoint(kMargin, kMargin + (index - first) * lineHeight + metrics.ascent()), line);
    }
    // The caret, while the keys move it.
    if (hasFocus() && !lines_.empty()) {
        const QRect caret = CharacterRect(caret_);
        painter.fillRect(
            QRect(caret.x(), caret.y(), 1, caret.height()), palette().color(QPalette::WindowText));
    }
}

void MessageView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
        MoveLines(-1);
        break;
    case Qt::Key_Down:
        MoveLines(1);
        break;
    case Qt::Key_PageUp:
        MoveLines(-LinesShown());
        break;
    case Qt::Key_PageDown:
        MoveLines(LinesShown());
        break;
    // As in Qt's own text views: Home and End within the line, with Ctrl the whole message.
    case Qt::Key_Home:
        SetCaret(event->modifiers() & Qt::ControlModifier ? 0 : LineStart(caret_));
        break;
    case Qt::Key_End:
        SetCaret(event->modifiers() & Qt::ControlModifier ? text_.size() : LineEnd(caret_));
        break;
    case Qt::Key_Left:
        // Steps over both halves of a surrogate pair.
        SetCaret(caret_ - (caret_ >= 2 && text_.at(caret_ - 1).isLowSurrogate() ? 2 : 1));
        break;
    case Qt::Key_Right:
        SetCaret(caret_ + (caret_ < text_.size() ? UnitAt(text_, caret_) : 0));
        break;
    default:
        // Other keys skip the accept below, so the base class decides whether they go on to the
        // parent.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void MessageView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    // A scroll area receives mouse events in its viewport's coordinates, which OffsetAt expects.
    SetCaret(OffsetAt(event->position().toPoint()));
    event->accept();
}

void MessageView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The caret is painted only with the focus, so gaining or losing it needs a repaint.
    viewport()->update();
}

void MessageView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

} // namespace quorell
