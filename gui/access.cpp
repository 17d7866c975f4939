#include "access.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>

namespace quorell {
namespace {

constexpr char kPressRole[] = "quorellPressRole";
constexpr char kLeaveOutMenu[] = "quorellLeaveOutEmptyMenuBar";

// The press is a click: the press and release a mouse would send, in the label's middle, so
// that it goes through whatever handles the label's clicks.
void Click(QWidget *widget)
{
    const QPointF local = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(
        QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(
        QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

class PressableLabel final : public QAccessibleWidget {
public:
    PressableLabel(QLabel *label, QAccessible::Role role)
        : QAccessibleWidget(label, role)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        QString text = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && text.isEmpty())
            text = static_cast<QLabel *>(widget())->text();
        return text;
    }

    QStringList actionNames() const override
    {
        return QStringList { pressAction() } + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // Queued, as Qt's own buttons do: the about message is modal, and the screen reader
        // waits for this call to return.
        if (name == pressAction())
            QTimer::singleShot(0, widget(), [label = widget()] { Click(label); });
        else
            QAccessibleWidget::doAction(name);
    }
};

bool IsEmptyHiddenMenuBar(const QWidget *widget)
{
    const auto *menu = qobject_cast<const QMenuBar *>(widget);
    return menu != nullptr && menu->actions().isEmpty() && menu->isHidden();
}

// A main window's children as Qt would give them, less an empty menu bar that is not shown.
class WindowWithoutEmptyMenu final : public QAccessibleWidget {
public:
    explicit WindowWithoutEmptyMenu(QMainWindow *window)
        : QAccessibleWidget(window, QAccessible::Window)
    {
    }

    int childCount() const override { return int(Children().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> children = Children();
        return index >= 0 && index < children.size()
            ? QAccessible::queryAccessibleInterface(children.at(index))
            : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child != nullptr ? int(Children().indexOf(child->object())) : -1;
    }

private:
    QList<QWidget *> Children() const
    {
        QList<QWidget *> children;
        for (QWidget *each : widget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (!each->isWindow() && !IsEmptyHiddenMenuBar(each))
                children.append(each);
        }
        return children;
    }
};

// The update handler that was in place when ours was installed; events go on to it, or to
// the platform where there was none.
QAccessible::UpdateHandler below = nullptr;

void MaskPasswordEvent(QAccessibleEvent *event);

void Deliver(QAccessibleEvent *event)
{
    if (below != nullptr)
        return below(event);
    // Qt gives an event to the platform's bridge only while no handler is installed. (It has
    // already told a table's interface of a model change; the client shows no tables.)
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&MaskPasswordEvent);
}

const QLineEdit *PasswordBox(const QAccessibleEvent *event)
{
    const auto *box = qobject_cast<const QLineEdit *>(event->object());
    return box != nullptr && box->echoMode() != QLineEdit::Normal ? box : nullptr;
}

// What the box shows for the text: one echo character for each UTF-16 unit, as its displayed
// text has, so that the offsets of the events still match the box's text.
QString Echo(const QLineEdit &box, const QString &text)
{
    if (box.echoMode() == QLineEdit::NoEcho || text.isEmpty())
        return {};
    const int echo = box.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &box);
    return QString(text.size(), echo > 0 && echo <= 0xFFFF ? QChar(echo) : QChar(u'*'));
}

void MaskPasswordEvent(QAccessibleEvent *event)
{
    const QLineEdit *box = PasswordBox(event);
    if (box == nullptr)
        return Deliver(event);
    QObject *object = event->object();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *clear = static_cast<const QAccessibleTextInsertEvent *>(event);
        QAccessibleTextInsertEvent masked(
            object, clear->changePosition(), Echo(*box, clear->textInserted()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::TextRemoved: {
        const auto *clear = static_cast<const QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent masked(
            object, clear->changePosition(), Echo(*box, clear->textRemoved()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::TextUpdated: {
        const auto *clear = static_cast<const QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent masked(object, clear->changePosition(),
            Echo(*box, clear->textRemoved()), Echo(*box, clear->textInserted()));
        masked.setCursorPosition(clear->cursorPosition());
        return Deliver(&masked);
    }
    case QAccessible::ValueChanged: {
        const auto *clear = static_cast<const QAccessibleValueChangeEvent *>(event);
        QAccessibleValueChangeEvent masked(object, Echo(*box, clear->value().toString()));
        return Deliver(&masked);
    }
    default:
        return Deliver(event);
    }
}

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

namespace {

// Every line edit's interface: what Qt's own gives, with the text's attributes in one run over
// the whole text and boundaries found without Qt's endless loop at the end. A box that hides
// its text gives none of it: no text, no boundaries, its echo as its value.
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
            return Hidden() ? Echo(*Box(), Box()->text()) : Box()->text();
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
        if (Hidden() || startOffset > endOffset)
            return {};
        return Box()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(Box()->text().size()); }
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

    TextSpan Span(int offset, QAccessible::TextBoundaryType boundary) const override
    {
        if (Hidden())
            return {};
        // Qt's own conventions: -2 is the cursor, -1 the end.
        if (offset == -2)
            offset = cursorPosition();
        else if (offset == -1)
            offset = characterCount();
        return SpanAt(Box()->text(), offset, boundary);
    }
};
QAccessibleInterface *Factory(const QString &, QObject *object)
{
    if (auto *box = qobject_cast<QLineEdit *>(object))
        return new AccessibleLineEdit(box);
    if (auto *label = qobject_cast<QLabel *>(object)) {
        const QVariant role = label->property(kPressRole);
        if (role.isValid())
            return new PressableLabel(label, static_cast<QAccessible::Role>(role.toInt()));
    }
    if (auto *window = qobject_cast<QMainWindow *>(object);
        window != nullptr && window->property(kLeaveOutMenu).toBool())
        return new WindowWithoutEmptyMenu(window);
    return nullptr;
}

// Qt may have made an interface for the object already (while its layout set its text, say);
// that one would keep Qt's plain role, so it is dropped for the factory to make anew.
template <typename Ours> void Renew(QObject *object)
{
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(object);
    if (made != nullptr && dynamic_cast<Ours *>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void InstallFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

void InstallAccessibility()
{
    InstallFactory();
    MaskPasswordsForAssistiveTechnology();
}

void MaskPasswordsForAssistiveTechnology()
{
    const QAccessible::UpdateHandler previous
        = QAccessible::installUpdateHandler(&MaskPasswordEvent);
    if (previous != &MaskPasswordEvent)
        below = previous;
}

void OfferPressAction(QLabel *label, QAccessible::Role role)
{
    InstallFactory();
    label->setProperty(kPressRole, int(role));
    Renew<PressableLabel>(label);
}

void LeaveOutEmptyMenuBar(QMainWindow *window)
{
    InstallFactory();
    window->setProperty(kLeaveOutMenu, true);
    Renew<WindowWithoutEmptyMenu>(window);
}

} // namespace quorell
