#include "support/guimain.h"
#include "support/guitest.h"

#include "gui/messages.h"
#include "gui/messageview.h"

#include <QScreen>

using namespace quorell;
using namespace quorell::test;

// The message boxes: whatever the text's length and the screen's size, a box and its OK
// button stay within the screen's available area, and the whole text is shown.
class TestMessages : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void boxStaysWithinTheAvailableArea_data();
    void boxStaysWithinTheAvailableArea();

private:
    std::unique_ptr<ModalWatchdog> watchdog;
};

namespace {

QScreen *ScreenNamed(const QString &name)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    return nullptr;
}

QString Words(qsizetype length)
{
    return u"Your sign-in code was not known to us. "_qs.repeated(length / 39 + 1).left(length);
}

} // namespace

void TestMessages::init()
{
    watchdog = std::make_unique<ModalWatchdog>(20000);
}

void TestMessages::cleanup()
{
    watchdog.reset();
}

void TestMessages::boxStaysWithinTheAvailableArea_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
    // Around the lengths where the box's own label stops fitting, and past the length where
    // a text is no longer laid out in the label at all.
    const QList<qsizetype> lengths
        = { 500, 1000, 2000, 2500, 2799, 2999, 3199, 3299, 3599, 3999, 4000, 4001, 6000 };
    for (const char *screen : { "square", "wide" }) {
        const QString name = QString::fromLatin1(screen)
            + (QString::fromLatin1(screen) == u"square"_qs ? u" 800x800"_qs : u" 1024x768"_qs);
        for (const qsizetype length : lengths) {
            QTest::addRow("%s, %lld characters in words", qPrintable(name), qlonglong(length))
                << QString::fromLatin1(screen) << Words(length);
        }
        for (const qsizetype length : { 60, 100, 1000, 3999 }) {
            QTest::addRow("%s, one word of %lld letters", qPrintable(name), qlonglong(length))
                << QString::fromLatin1(screen) << QString(length, u'w');
        }
        for (const int lines : { 30, 38, 44, 50 }) {
            QTest::addRow("%s, %d short lines", qPrintable(name), lines)
                << QString::fromLatin1(screen) << u"Signed in.\n"_qs.repeated(lines).chopped(1);
        }
    }
}

void TestMessages::boxStaysWithinTheAvailableArea()
{
    QFETCH(QString, screen);
    QFETCH(QString, message);
    QScreen *target = ScreenNamed(screen);
    QVERIFY2(target != nullptr, "the test's screens are missing (tests/twoscreens.json)");
    const QRect available = target->availableGeometry();

    // The visible window the box belongs to, on the screen of the row.
    QWidget owner;
    owner.setScreen(target);
    owner.setGeometry(QRect(available.center() - QPoint(200, 150), QSize(400, 300)));
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));

    QString shown;
    QRect frame, ok;
    bool view = false;
    OnNextModal([&](QWidget *modal) {
        QWidget *box = modal;
        QVERIFY(IsMessage(box));
        shown = ModalText(box);
        frame = box->frameGeometry();
        view = box->findChild<MessageView *>() != nullptr;
        QAbstractButton *button = OkButton(box);
        ok = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        button->click();
    });
    ShowMessage(&owner, message);
    qInfo("%s: box %dx%d at %d,%d, %s; available %dx%d", qPrintable(screen), frame.width(),
        frame.height(), frame.x(), frame.y(), view ? "scrolling view" : "label", available.width(),
        available.height());
    QCOMPARE(shown, message);
    QVERIFY2(frame.height() <= available.height(), qPrintable(QString::number(frame.height())));
    QVERIFY2(frame.width() <= available.width(), qPrintable(QString::number(frame.width())));
    QVERIFY2(available.contains(frame), "the box is not within the available area");
    QVERIFY2(available.contains(ok), "OK is not within the available area");
    // The offscreen frame is 2 pixels wide: a window manager's title bar (GNOME's is 37
    // pixels) still leaves the box on the screen.
    QVERIFY2(
        frame.height() + 35 <= available.height(), qPrintable(QString::number(frame.height())));
}

QUORELL_GUI_TEST_MAIN(TestMessages)
#include "tst_messages.moc"
