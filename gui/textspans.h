#pragma once

#include <QAccessible>
#include <QStringView>

// Where a screen reader's characters, words, sentences and lines begin and end in a text.
namespace quorell {

// Where the character, word, sentence, line or paragraph holding offset in text starts and
// ends, as assistive technology asks for it: a word or sentence runs to the start of the next
// one, a line (the text's own) or paragraph takes its line end with it. At the end of the
// text: nothing for a character, else the last of them. Words are separated by blanks.
struct TextSpan {
    int start = -1;
    int end = -1;
};
TextSpan SpanAt(QStringView text, int offset, QAccessible::TextBoundaryType boundary);

// A text interface whose boundaries come from one place, Span(): the text before, at and after
// an offset follow from it. Span() gives no span (start -1) where there is nothing to give.
class SpanTextInterface : public QAccessibleTextInterface {
public:
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
        int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
        int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
        int *endOffset) const override;

protected:
    virtual TextSpan Span(int offset, QAccessible::TextBoundaryType boundary) const = 0;

private:
    QString Give(TextSpan span, int *startOffset, int *endOffset) const;
};

} // namespace quorell
