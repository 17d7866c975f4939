#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/logcapture.h"
#include "support/toolfixture.h"

#include "signin/probe.h"
#include "signin/transport.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

using namespace quorell;
using namespace quorell::test;

// The reply stage and the cool-down, through the real window: fixture identity and profiler
// tools, and a stand-in `curl` first in PATH that prints the reply the test chooses.
class TestCooldown : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void replyDecidesMessageAndCooldown_data();
    void replyDecidesMessageAndCooldown();
    void cooldownHoldsProceedAndTheWindowThenRestores();
    void serverBytesNeverReachTheLog_data();
    void serverBytesNeverReachTheLog();
    void blankReplyOrMissingCurlShowsServerProblem_data();
    void blankReplyOrMissingCurlShowsServerProblem();
    void blankIdentityOutputClosesTheWindow();
    void busyCursorIsGoneBeforeEveryMessage();

private:
    void SetReply(const QByteArray &reply) { QVERIFY(tools->SetReply(reply)); }
    QStringList Press();

    // Lives for the whole run, and what SetReply and SetIdentityOutput store in it outlasts a
    // test. init puts the identity output back, but not the reply, so each test has to set its
    // own.
    std::unique_ptr<ToolFixture> tools;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestCooldown::initTestCase()
{
    tools = std::make_unique<ToolFixture>();
    QVERIFY(tools->ok);
}

void TestCooldown::cleanupTestCase()
{
    tools.reset();
}

// UseIn has to change the settings before the window is opened with them. The code is typed here
// as well, for the tests that click the button directly instead of going through Press.
void TestCooldown::init()
{
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
    Settings settings = TestSettings(*dir);
    tools->UseIn(settings);
    form = OpenMainWindow(settings);
    QVERIFY(form);
    // Needed before each test because blankIdentityOutputClosesTheWindow leaves a blank output
    // behind.
    QVERIFY(tools->SetIdentityOutput(kFixtureIdentityOutput));
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);
}

// The window goes before the folder its settings were made from, and the watchdog goes last, so it
// is still there while the window is torn down.
void TestCooldown::cleanup()
{
    form.reset();
    dir.reset();
    watchdog.reset();
}

// Presses Proceed with the code "ab-1234" and dismisses the message it shows.
QStringList TestCooldown::Press()
{
    return PressProceed(form.get(), u"ab-1234"_qs);
}

void TestCooldown::replyDecidesMessageAndCooldown_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("cooldown"); // 0: none
    QTest::addColumn<QString>("hint"); // during the cool-down
    QTest::newRow("wait and message") << QByteArray("5000|Welcome") << u"Welcome"_qs << 5000
                                      << u"Disabled. Wait for 5000 millisecs"_qs;
    // An empty message still opens a box: the test expects a list with one empty string, not an
    // empty list.
    QTest::newRow("empty message")
        << QByteArray("5000|") << QString() << 5000 << u"Disabled. Wait for 5000 millisecs"_qs;
    QTest::newRow("third piece ignored") << QByteArray("5000|second|third") << u"second"_qs << 5000
                                         << u"Disabled. Wait for 5000 millisecs"_qs;
    // The blank does not stop the number from being read, and the hint quotes the field as
    // received, hence two blanks after "for". A blank after the number is different: "5000 " below
    // gives no cool-down.
    QTest::newRow("leading blank kept in the hint")
        << QByteArray(" 5000|x") << u"x"_qs << 5000 << u"Disabled. Wait for  5000 millisecs"_qs;
    QTest::newRow("message keeps its line end")
        << QByteArray("5000|two\nlines\n") << u"two\nlines\n"_qs << 5000
        << u"Disabled. Wait for 5000 millisecs"_qs;
    // Held for the build's cap (600 s by default); the hint keeps the server's figure.
    QTest::newRow("wait at the cap")
        << QByteArray("600000|x") << u"x"_qs << 600000 << u"Disabled. Wait for 600000 millisecs"_qs;
    QTest::newRow("wait past the cap: held for the cap")
        << QByteArray("600001|x") << u"x"_qs << 600000 << u"Disabled. Wait for 600001 millisecs"_qs;
    QTest::newRow("largest 32-bit wait: held for the cap") << QByteArray(
        "2147483647|x") << u"x"_qs << 600000 << u"Disabled. Wait for 2147483647 millisecs"_qs;
    // In a signed 32-bit number this value would wrap to a negative one and the cool-down would be
    // lost. Too large must mean the cap, here and for the twenty digits in the next row.
    QTest::newRow("one past 32 bits: held for the cap") << QByteArray(
        "2147483648|x") << u"x"_qs << 600000 << u"Disabled. Wait for 2147483648 millisecs"_qs;
    QTest::newRow("past 64 bits: held for the cap")
        << QByteArray("99999999999999999999|x") << u"x"_qs << 600000
        << u"Disabled. Wait for 99999999999999999999 millisecs"_qs;
    QTest::newRow("no bar: shown whole")
        << QByteArray("Server says no\n") << u"Server says no\n"_qs << 0 << QString();
    // In all of these the text after the bar is still shown, but no timer starts. The long
    // negative number must not be mistaken for an overlong wait and held for the cap, and 0x10 is
    // not read as 16.
    for (const char *wait :
        { "5000 ", "5000\n", "", "abc", "0", "-5", "-99999999999999999999", "0x10" }) {
        QTest::addRow("wait \"%s\": no cool-down", wait)
            << QByteArray(wait) + "|msg" << u"msg"_qs << 0 << QString();
    }
}

void TestCooldown::replyDecidesMessageAndCooldown()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    QFETCH(int, cooldown);
    QFETCH(QString, hint);
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    const QString layoutHint = proceed->toolTip();
    SetReply(reply);

    bool enabledWhileShown = true;
    bool closedWhileShown = true;
    QStringList shown;
    OnNextModal([&](QWidget *box) {
        shown << ModalText(box);
        enabledWhileShown = proceed->isEnabled();
        closedWhileShown = form->close();
        OkButton(box)->click();
    });
    proceed->click();

    QCOMPARE(shown, QStringList { message });
    const bool hasBar = reply.contains('|');
    // With a wait, Proceed is disabled (and the window held) while the message is up.
    QCOMPARE(enabledWhileShown, !hasBar);
    QCOMPARE(closedWhileShown, !hasBar);
    if (!hasBar)
        return;
    QCOMPARE(form->Timer1->isActive(), cooldown > 0);
    QCOMPARE(proceed->isEnabled(), cooldown == 0);
    if (cooldown > 0) {
        QCOMPARE(form->Timer1->interval(), cooldown);
        QCOMPARE(proceed->toolTip(), hint);
        QVERIFY(!form->close());
        form->Timer1->stop();
    } else {
        QCOMPARE(proceed->toolTip(), layoutHint);
        QVERIFY(form->isVisible());
    }
}

// A short wait is allowed to run out for real. The second round would show a hint saved at the
// wrong moment: if "Disabled. Wait for 300 millisecs" had been saved as the layout's text, it
// would be put back here.
void TestCooldown::cooldownHoldsProceedAndTheWindowThenRestores()
{
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    const QString layoutHint = proceed->toolTip();
    SetReply("300|Wait a little");
    // Two cool-downs in a row: each saves and restores the layout's hint.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(Press(), QStringList { u"Wait a little"_qs });
        QVERIFY(!proceed->isEnabled());
        QCOMPARE(proceed->toolTip(), u"Disabled. Wait for 300 millisecs"_qs);
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(proceed->isEnabled(), 3000);
        QCOMPARE(proceed->toolTip(), layoutHint);
        QCOMPARE(form->savedhint, layoutHint);
        QVERIFY(!form->Timer1->isActive());
    }
    QVERIFY(form->close());
}

void TestCooldown::serverBytesNeverReachTheLog_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("logged"); // the reply stage's line, as it must read
    // The field before the bar is 46 bytes long, line feed and escape codes included; the log may
    // give that length but none of its content.
    QTest::newRow("escape codes, a word and a forged log line in the wait")
        << QByteArray("\x1b[2J\x1b[31m TOKEN \n quorell.press: 9 forged line|Hello")
        << u"8 reply -> wait not a number (46 bytes), message of 5 characters"_qs;
    // Twenty nines do not fit into 64 bits, so the log gives the largest signed 64-bit number and
    // adds "or more".
    QTest::newRow("a wait past 64 bits")
        << QByteArray("99999999999999999999|Hello")
        << u"8 reply -> wait 9223372036854775807 ms or more (20 bytes), message of 5 characters"_qs;
    QTest::newRow("control bytes in the wait") << QByteArray(
        "5\a\r\x7f|Hello") << u"8 reply -> wait not a number (4 bytes), message of 5 characters"_qs;
    QTest::newRow("no bar") << QByteArray("TOKEN\x1b[2J\nquorell.press: forged")
                            << u"8 reply -> no wait field, shown as it came"_qs;
}

// Whatever the server sends, the log says what became of it in the client's own words: the
// wait as the number it stands for, and lengths.
void TestCooldown::serverBytesNeverReachTheLog()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, logged);
    SetReply(reply);
    // Capture starts just before the press, so the lines checked below belong to it.
    LogCapture log;
    Press();
    form->Timer1->stop();
    const QStringList lines = log.text.split(u'\n', Qt::SkipEmptyParts);
    const QString stage = u"quorell.press: "_qs + logged + u" after "_qs;
    // Compared as a prefix up to "after", since the time that follows differs from run to run.
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                 [&](const QString &line) { return line.startsWith(stage); }),
        qPrintable(log.text));
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(u"quorell.press: "_qs) || line.startsWith(u"quorell.child: "_qs),
            qPrintable(line));
        // The prefix check alone is not enough: the "no bar" reply holds a line feed followed by
        // "quorell.press: forged", which would pass as a line of its own if it were copied raw.
        QVERIFY2(!line.contains(u"forged"_qs) && !line.contains(u"TOKEN"_qs)
                && !line.contains(u"Hello"_qs),
            qPrintable(line));
        QVERIFY2(std::none_of(line.begin(), line.end(), [](QChar c) { return c.unicode() < 32; }),
            qPrintable(line));
    }
}

void TestCooldown::blankReplyOrMissingCurlShowsServerProblem_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("curlOnPath");
    QTest::newRow("blank reply") << QByteArray(" \r\n\t\n") << true;
    QTest::newRow("empty reply") << QByteArray() << true;
    QTest::newRow("curl missing") << QByteArray("5000|never seen") << false;
}

void TestCooldown::blankReplyOrMissingCurlShowsServerProblem()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, curlOnPath);
    SetReply(reply);
    if (!curlOnPath) {
        // Only what the fixture tools need, and no curl.
        for (const char *tool : { "/bin/cat", "/usr/bin/dirname" })
            QVERIFY(QFile::link(QString::fromLatin1(tool),
                dir->filePath(QFileInfo(QString::fromLatin1(tool)).fileName())));
        qputenv("PATH", QFile::encodeName(dir->path()));
    }
    const QStringList shown = Press();
    qputenv("PATH", QFile::encodeName(tools->Folder()) + ':' + tools->originalPath);
    QCOMPARE(shown, QStringList { QString::fromUtf8(kServerProblemMessage.data()) });
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QVERIFY(proceed->isEnabled());
    QVERIFY(!form->Timer1->isActive());
    QVERIFY(form->isVisible());
}

// Without an identity the press ends before the scripted reply can be shown, and the window
// closes. After a server problem it stays open and can be used again.
void TestCooldown::blankIdentityOutputClosesTheWindow()
{
    QVERIFY(tools->SetIdentityOutput(" \n\t\n"));
    SetReply("5000|never seen");
    QCOMPARE(Press(), QStringList { QString::fromUtf8(kNoUniqueIdMessage.data()) });
    QVERIFY(!form->isVisible());
}

// Starts from true, so a message that never opens fails the test too. The second look at the
// cursor, after the press, shows that no override was left on Qt's cursor stack.
void TestCooldown::busyCursorIsGoneBeforeEveryMessage()
{
    SetReply("no bar");
    bool busyWhileShown = true;
    OnNextModal([&](QWidget *box) {
        busyWhileShown = QGuiApplication::overrideCursor() != nullptr;
        box->close();
    });
    Find<QPushButton>(form.get(), "Button1")->click();
    QVERIFY(!busyWhileShown);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

QUORELL_GUI_TEST_MAIN(TestCooldown)
#include "tst_cooldown.moc"
