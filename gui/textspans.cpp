#include "textspans.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>

namespace quorell {
namespace {

int Size(QStringView text)
{
    return int(std::min<qsizetype>(text.size(), INT_MAX));
}

bool IsBlank(QChar c)
{
    return c.isSpace();
}

// The span of the text's own line (paragraph) holding offset, its line end included.
TextSpan LineSpan(QStringView text, int offset)
{
    const int size = Size(text);
    const int from = offset > 0 ? int(text.left(offset).lastIndexOf(u'\n')) + 1 : 0;
    const qsizetype end = text.indexOf(u'\n', offset);
    return { from, end < 0 ? size : int(end) + 1 };
}

TextSpan WordSpan(QStringView text, int offset)
{
    const int size = Size(text);
    const auto startsWord
        = [&text](int at) { return !IsBlank(text[at]) && (at == 0 || IsBlank(text[at - 1])); };
    int start = offset;
    while (start > 0 && !startsWord(start))
        --start;
    int end = offset + 1;
    while (end < size && !startsWord(end))
        ++end;
    return { start, std::min(end, size) };
}

TextSpan SentenceSpan(QStringView text, int offset)
{
    // Within its paragraph, so that a long message is not searched whole.
    const TextSpan paragraph = LineSpan(text, offset);
    const QStringView slice = text.mid(paragraph.start, paragraph.end - paragraph.start);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, slice);
    finder.setPosition(offset - paragraph.start);
    while (finder.position() > 0 && !finder.isAtBoundary())
        finder.toPreviousBoundary();
    const int start = int(std::max<qsizetype>(finder.position(), 0));
    const qsizetype next = finder.toNextBoundary();
    const int end = next < 0 ? Size(slice) : int(next);
    return { paragraph.start + start, paragraph.start + std::max(end, start + 1) };
}

} // namespace

TextSpan SpanAt(QStringView text, int offset, QAccessible::TextBoundaryType boundary)
{
    const int size = Size(text);
    if (offset < 0 || offset > size || size == 0)
        return {};
    if (boundary == QAccessible::CharBoundary) {
        if (offset == size)
            return { size, size };
        if (offset > 0 && text[offset].isLowSurrogate() && text[offset - 1].isHighSurrogate())
            return { offset - 1, offset + 1 };
        const int length = text[offset].isHighSurrogate() && offset + 1 < size
                && text[offset + 1].isLowSurrogate()
            ? 2
            : 1;
        return { offset, offset + length };
    }
    // At the end of the text: the last word, sentence or line, as the caret sits after it.
    const int at = std::min(offset, size - 1);
    switch (boundary) {
    case QAccessible::WordBoundary:
        return WordSpan(text, at);
    case QAccessible::SentenceBoundary:
        return SentenceSpan(text, at);
    case QAccessible::LineBoundary:
    case QAccessible::ParagraphBoundary:
        return LineSpan(text, at);
    default:
        return { 0, size };
    }
}

QString SpanTextInterface::textBeforeOffset(
    int offset, QAccessible::TextBoundaryType boundary, int *startOffset, int *endOffset) const
{
    const TextSpan at = Span(offset, boundary);
    return Give(at.start > 0 ? Span(at.start - 1, boundary) : TextSpan {}, startOffset, endOffset);
}

QString SpanTextInterface::textAfterOffset(
    int offset, QAccessible::TextBoundaryType boundary, int *startOffset, int *endOffset) const
{
    const TextSpan at = Span(offset, boundary);
    return Give(at.end >= 0 && at.end < characterCount() ? Span(at.end, boundary) : TextSpan {},
        startOffset, endOffset);
}

QString SpanTextInterface::textAtOffset(
    int offset, QAccessible::TextBoundaryType boundary, int *startOffset, int *endOffset) const
{
    return Give(Span(offset, boundary), startOffset, endOffset);
}

QString SpanTextInterface::Give(TextSpan span, int *startOffset, int *endOffset) const
{
    *startOffset = span.start;
    *endOffset = span.end;
    return span.start < 0 ? QString() : text(span.start, span.end);
}

} // namespace quorell
