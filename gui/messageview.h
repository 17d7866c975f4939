#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <vector>

namespace quorell {

// A long message, shown whole in a view that scrolls: a server may send a megabyte, in one
// line or in a hundred thousand. Lines are wrapped at the view's width, between words where
// a line has room for a whole word and anywhere within a word that has none, so that every
// character can be reached; only the lines in sight are drawn. Qt's own text views lay a
// paragraph out whole and keep a block of some hundred bytes per line, which for such a
// message takes seconds and a hundred megabytes.
class MessageView final : public QAbstractScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageView)

public:
    explicit MessageView(QString text, QWidget *parent = nullptr);

    const QString &Text() const { return text_; }
    // The lines as shown at the view's present width.
    int LineCount() const { return int(lines_.size()); }
    QString Line(int index) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Span {
        qsizetype start;
        qsizetype length;
    };

    void Wrap();
    int Advance(qsizetype at, qsizetype length) const;

    QString text_;
    std::vector<Span> lines_;
    int wrappedAt_ = -1;
    mutable std::vector<qint16> advances_; // of each character of the Basic Multilingual Plane
};

} // namespace quorell
