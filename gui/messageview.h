#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <vector>

class QAccessibleInterface;

namespace quorell {

// A long message, shown whole in a view that scrolls: a server may send a megabyte, in one
// line or in a hundred thousand. Lines are wrapped at the view's width, between words where
// a line has room for a whole word and anywhere within a word that has none, so that every
// character can be reached; only the lines in sight are drawn. Qt's own text views lay a
// paragraph out whole and keep a block of some hundred bytes per line, which for such a
// message takes seconds and a hundred megabytes.
//
// It has a caret, as read-only text has, which the keys move (Up and Down a line, Page Up and
// Page Down a page, Left and Right a character, Home and End to the start and the end) and
// the view follows; assistive technology reads the message through it, line by line, as it
// reads Qt's own text views.
class MessageView final : public QAbstractScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageView)

public:
    explicit MessageView(QString text, QWidget *parent = nullptr);

    const QString &Text() const { return text_; }
    // The lines as shown at the view's present width.
    int LineCount() const { return int(lines_.size()); }
    QString Line(int index) const;

    // An offset into the text, from 0 to its size.
    qsizetype Caret() const { return caret_; }
    // Moves the caret (kept within the text), scrolls its line into sight, and tells
    // assistive technology.
    void SetCaret(qsizetype offset);

    // For assistive technology: the line holding offset (as shown at the present width), where
    // it starts, and where the next one starts; where a character is drawn (in the
    // viewport's coordinates) and the offset drawn at a point.
    int LineAt(qsizetype offset);
    qsizetype LineStart(int index);
    qsizetype LineEnd(int index);
    QRect CharacterRect(qsizetype offset);
    qsizetype OffsetAt(QPoint point);
    // Scrolls the line holding offset into sight.
    void ShowOffset(qsizetype offset);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    struct Span {
        qsizetype start;
        qsizetype length;
    };

    void Wrap();
    void EnsureWrapped();
    int Advance(qsizetype at, qsizetype length) const;
    int LineHeight() const;
    int LinesShown() const;
    // The width of the line's characters from its start to offset, as drawn.
    int AdvanceWithin(int line, qsizetype offset) const;
    void MoveLines(int count);
    // Where the line that holds offset begins, and where it ends.
    qsizetype LineStart(qsizetype offset);
    qsizetype LineEnd(qsizetype offset);

    QString text_;
    std::vector<Span> lines_;
    int wrappedAt_ = -1;
    qsizetype caret_ = 0;
    mutable std::vector<qint16> advances_; // of each character of the Basic Multilingual Plane
};

// The interface assistive technology gets for a message view: read-only text of many lines,
// with a short name, and its text, caret, characters, words, sentences and lines.
QAccessibleInterface *AccessibleMessageView(MessageView *view);

} // namespace quorell
