// Shows one of the client's message boxes with a text made to order, on whatever display the
// environment names: to look at a box under a real window manager, or to hear it with a
// screen reader (scripts/screenreader).
//   quorell-messagebox lines N      N numbered lines of words
//   quorell-messagebox words N      N characters of words
//   quorell-messagebox word N       one word of N letters
//   ... --measure                   print the box's frame once it is placed, then close it

#include "gui/application.h"
#include "gui/messages.h"
#include "gui/waitcursor.h"

#include <QAbstractButton>
#include <QDialog>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

QString Text(const char *kind, int size)
{
    const QString words = QStringLiteral("Your sign-in code was not known to us. ");
    if (std::strcmp(kind, "lines") == 0) {
        QStringList lines;
        for (int i = 1; i <= size; ++i)
            lines << QStringLiteral("Line %1 of %2: the sign-in service says hello.")
                         .arg(i)
                         .arg(size);
        return lines.join(u'\n');
    }
    if (std::strcmp(kind, "words") == 0)
        return words.repeated(size / int(words.size()) + 1).left(size);
    return QString(size, u'w');
}

} // namespace

int main(int argc, char *argv[])
{
    quorell::TApplication application(argc, argv);
    const quorell::WaitCursorModule waitCursor;
    if (argc < 3
        || (std::strcmp(argv[1], "lines") != 0 && std::strcmp(argv[1], "words") != 0
            && std::strcmp(argv[1], "word") != 0)) {
        std::fputs("usage: quorell-messagebox lines|words|word N [--measure]\n", stderr);
        return 2;
    }
    const bool measure = argc > 3 && std::strcmp(argv[3], "--measure") == 0;
    const QString text = Text(argv[1], std::atoi(argv[2]));
    // Once the window manager has framed and placed the box.
    QTimer::singleShot(1500, [measure] {
        auto *box = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        const QRect frame = box->frameGeometry();
        const QRect available = box->screen()->availableGeometry();
        QAbstractButton *ok = box->findChild<QAbstractButton *>();
        const int okBottom = ok != nullptr ? ok->mapToGlobal(QPoint(0, ok->height())).y() : -1;
        std::printf("box %dx%d at %d,%d (frame), %dx%d inside; OK's bottom at %d; available "
                    "%dx%d\n",
            frame.width(), frame.height(), frame.x(), frame.y(), box->width(), box->height(),
            okBottom, available.width(), available.height());
        std::fflush(stdout);
        if (measure)
            box->accept();
    });
    quorell::ShowMessage(nullptr, text);
    return 0;
}
