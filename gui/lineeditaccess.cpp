#include "lineeditaccess.h"

#include "passwordevents.h"
#include "textspans.h"

#include <QAccessibleWidget>
#include <QLineEdit>

// Qt's own interface for a line edit (QAccessibleLineEdit) is at fault in Qt 6.4: its
// attributes() gives every run as [offset, offset), no length at all, so that Orca, joining the
// runs to read the box, stops at the last offset it asked for and reads a code box without its
// last character; and its word and sentence boundaries (QAccessibleTextInterface's own, through
// QTextBoundaryFinder) loop for ever in the window's thread when asked at the end of the text.
// Both were measured with Qt 6.4 (tst_access reads every line edit so); with a later Qt the
// ordinary line edits keep Qt's interface, and tst_access says whether that one still needs
// the client's.
#define QUORELL_QT_LINE_EDIT_FAULTS (QT_VERSION < QT_VERSION_CHECK(6, 5, 0))

namespace quorell {
namespace {

// A line edit's interface: what Qt's own gives, with the text's attributes in one run over the
// whole text and boundaries found without Qt's endless loop at the end. A box that hides its
// text gives what it shows, its echo, as its text and value.
class AccessibleLineEdit final : public QAccessibleWidget,
                                 public SpanTextInterface,
                                 public QAccessibleEditableTextInterface {
public:
    explicit AccessibleLineEdit(QLineEdit *box)
        : QAccessibleWidget(box, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (Box()->isReadOnly())
            state.readOnly = true;
        else
            state.editable = true;
        state.passwordEdit = Hidden();
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return Shown();
        QString text = QAccessibleWidget::text(kind);
        if (text.isEmpty() && kind == QAccessible::Description)
            text = Box()->placeholderText();
        return text;
    }

    void setText(QAccessible::Text kind, const QString &text) override
    {
        if (kind == QAccessible::Value)
            Box()->setText(text);
        else
            QAccessibleWidget::setText(kind, text);
    }

    // The text interface.
    void selection(int index, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (index != 0 || !Box()->hasSelectedText())
            return;
        *startOffset = Box()->selectionStart();
        *endOffset = Box()->selectionEnd();
    }
    int selectionCount() const override { return Box()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int index) override
    {
        if (index == 0)
            Box()->deselect();
    }
    void setSelection(int index, int startOffset, int endOffset) override
    {
        if (index == 0)
            Box()->setSelection(startOffset, endOffset - startOffset);
    }
    int cursorPosition() const override { return Box()->cursorPosition(); }
    void setCursorPosition(int position) override { Box()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        if (startOffset > endOffset)
            return {};
        return Shown().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(Shown().size()); }
    QRect characterRect(int offset) const override
    {
        const QString shown = Box()->displayText();
        if (offset < 0 || offset >= shown.size())
            return {};
        // From where the box draws its cursor, which takes its scrolling into account.
        const QRect cursor = Box()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const int caret = Box()->cursorPosition();
        const QFontMetrics metrics = Box()->fontMetrics();
        const int x = offset >= caret
            ? cursor.x() + metrics.horizontalAdvance(shown.mid(caret, offset - caret))
            : cursor.x() - metrics.horizontalAdvance(shown.mid(offset, caret - offset));
        const QRect rect(
            x, cursor.y(), metrics.horizontalAdvance(shown.mid(offset, 1)), cursor.height());
        return QRect(Box()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return Box()->cursorPositionAt(Box()->mapFromGlobal(point));
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        Box()->setCursorPosition(endIndex);
        Box()->setCursorPosition(startIndex);
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // One run without attributes over the whole text.
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

    // The editable text interface.
    void deleteText(int startOffset, int endOffset) override
    {
        Box()->setText(Box()->text().remove(startOffset, endOffset - startOffset));
    }
    void insertText(int offset, const QString &text) override
    {
        Box()->setText(Box()->text().insert(offset, text));
    }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        Box()->setText(Box()->text().replace(startOffset, endOffset - startOffset, text));
    }

private:
    QLineEdit *Box() const { return static_cast<QLineEdit *>(widget()); }
    bool Hidden() const { return Box()->echoMode() != QLineEdit::Normal; }
    // The text as the box shows it.
    QString Shown() const { return Hidden() ? Echo(*Box(), Box()->text()) : Box()->text(); }

    TextSpan Span(int offset, QAccessible::TextBoundaryType boundary) const override
    {
        // Qt's own conventions: -2 is the cursor, -1 the end.
        if (offset == -2)
            offset = cursorPosition();
        else if (offset == -1)
            offset = characterCount();
        return SpanAt(Shown(), offset, boundary);
    }
};
QAccessibleInterface *Factory(const QString &, QObject *object)
{
    auto *box = qobject_cast<QLineEdit *>(object);
    if (box == nullptr)
        return nullptr;
#if !QUORELL_QT_LINE_EDIT_FAULTS
    if (box->echoMode() == QLineEdit::Normal)
        return nullptr;
#endif
    return new AccessibleLineEdit(box);
}

} // namespace

void InstallLineEditInterface()
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace quorell
