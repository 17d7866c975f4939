#include "messageview.h"

#include <QMimeData>
#include <QTextBlock>

#include <algorithm>

namespace quorell {
namespace {

// A paragraph the view lays out whole, and how far past that length a blank is looked for
// before the paragraph is broken within a word.
constexpr int kParagraphAtMost = 4096;
constexpr int kBlankWithin = 256;
// More lines than this are kept several to a paragraph.
constexpr qsizetype kParagraphsAtMost = 4096;
constexpr int kTabSpaces = 8;

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

} // namespace

MessageView::MessageView(QString text, QWidget *parent)
    : QPlainTextEdit(parent)
    , text_(std::move(text))
{
    setObjectName(QStringLiteral("messageView"));
    setAccessibleName(QStringLiteral("Message"));
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Wrapped between words, and within a word longer than a line, so that every character
    // can be reached.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTabStopDistance(kTabSpaces * fontMetrics().horizontalAdvance(QChar(u' ')));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // On the box's own background, as a label's text is.
    QPalette colours = palette();
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        colours.setBrush(group, QPalette::Base, colours.brush(group, QPalette::Window));
    setPalette(colours);

    // The document's text: the message with its line ends as Qt's document has them (one
    // paragraph break for "\r\n"), and the breaks the view needs.
    const qsizetype size = text_.size();
    const bool grouped = text_.count(u'\n') > kParagraphsAtMost;
    QString shown;
    shown.reserve(size + size / kParagraphAtMost + 1);
    stretches_.push_back({ 0, 0 });
    int run = 0; // characters since the paragraph began
    const auto breakParagraph = [&](qsizetype resumesAt) {
        shown += u'\n';
        run = 0;
        stretches_.push_back({ int(shown.size()), resumesAt });
    };
    for (qsizetype at = 0; at < size; ++at) {
        const QChar c = text_.at(at);
        if (c == u'\r' || c == u'\n') {
            const bool pair = c == u'\r' && at + 1 < size && text_.at(at + 1) == u'\n';
            if (grouped && run < kParagraphAtMost) {
                shown += QChar(QChar::LineSeparator);
                ++run;
            } else {
                shown += u'\n';
                run = 0;
            }
            if (pair) {
                ++at;
                stretches_.push_back({ int(shown.size()), at + 1 });
            }
            continue;
        }
        shown += c;
        ++run;
        if (run < kParagraphAtMost || at + 1 >= size)
            continue;
        // Never between the halves of a character, nor before a mark that belongs to it.
        const QChar next = text_.at(at + 1);
        if (next.isLowSurrogate() || next.isMark() || next == u'\n' || next == u'\r')
            continue;
        if (IsBlank(c) || run >= kParagraphAtMost + kBlankWithin)
            breakParagraph(at + 1);
    }
    setPlainText(shown);
}

qsizetype MessageView::MessageOffset(int position) const
{
    const auto after = std::upper_bound(stretches_.begin(), stretches_.end(), position,
        [](int value, const Stretch &stretch) { return value < stretch.position; });
    const Stretch &stretch = *(after - 1);
    return std::min(stretch.offset + (position - stretch.position), text_.size());
}

QMimeData *MessageView::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    const qsizetype from = MessageOffset(cursor.selectionStart());
    const qsizetype to = MessageOffset(cursor.selectionEnd());
    auto *copied = new QMimeData;
    copied->setText(text_.mid(from, to - from));
    return copied;
}

} // namespace quorell
