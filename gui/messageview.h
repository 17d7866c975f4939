#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <vector>

namespace quorell {

// A long message, shown whole in Qt's own read-only text view: it is shaped and laid out in
// either direction as Qt lays out any text, can be selected (Ctrl+A) and copied (Ctrl+C), and a
// screen reader reads it through Qt's own text interface, line by line. A server may send a
// megabyte, in one line or in a hundred thousand, and the view lays a paragraph out whole and
// keeps some hundred bytes for each: so a paragraph longer than a few thousand characters is
// broken where it would wrap anyway (after a blank, where there is one), and a message of very
// many lines keeps them, parted by line separators, in paragraphs of that size. What is copied
// is the message as it came, whatever the view broke.
class MessageView final : public QPlainTextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageView)

public:
    explicit MessageView(QString text, QWidget *parent = nullptr);

    const QString &Text() const { return text_; }

    // Where a position in the view's document stands in the message.
    qsizetype MessageOffset(int position) const;

protected:
    QMimeData *createMimeDataFromSelection() const override;

private:
    // From this position of the document on, the message runs on from this offset.
    struct Stretch {
        int position;
        qsizetype offset;
    };

    QString text_;
    std::vector<Stretch> stretches_;
};

} // namespace quorell
