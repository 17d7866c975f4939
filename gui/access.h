#pragma once

#include <QAccessible>
#include <QStringView>

class QLabel;
class QMainWindow;

// What assistive technology (a screen reader, a switch device) gets of the client's windows
// beyond Qt's own.
namespace quorell {

// A label that acts when clicked (the logo, a link) offers a press action that does what a
// click does, under this role; it still takes no keyboard focus, and keeps its name.
void OfferPressAction(QLabel *label, QAccessible::Role role);

// The window's menu bar, when it has no items and does not show, is left out of what
// assistive technology is told of the window, so it is not announced as an empty, unnamed
// menu bar.
void LeaveOutEmptyMenuBar(QMainWindow *window);

// Nothing typed into a box that hides its text (a password box) reaches assistive technology:
// Qt's own events for such a box carry each character typed, removed or replaced in clear,
// whatever the box shows, and a screen reader speaks them. Their text is handed on as the
// box's echo, one echo character ("*") for each, or as nothing where the box echoes nothing.
// Once installed it stays for the whole process; calling this again puts it back on top of
// any handler installed since.
void MaskPasswordsForAssistiveTechnology();

// What a screen reader needs of every window, installed once before the first: the password
// mask above, and for every line edit an interface of the client's own. Qt's (6.4) gives the
// text's attributes in runs of no length, so that Orca reads a code box without its last
// character, and loops for ever when asked for the word or sentence at the end of the text.
void InstallAccessibility();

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
