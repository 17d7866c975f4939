#include "support/clientfixture.h"
#include "support/guimain.h"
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
    void blankReplyOrMissingCurlShowsServerProblem_data();
    void blankReplyOrMissingCurlShowsServerProblem();
    void blankIdentityOutputClosesTheWindow();
    void busyCursorIsGoneBeforeEveryMessage();

private:
    void SetReply(const QByteArray &reply) { QVERIFY(tools->SetReply(reply)); }
    QStringList Press();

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

void TestCooldown::init()
{
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
    Settings settings = TestSettings(*dir);
    tools->UseIn(settings);
    form = OpenMainWindow(settings);
    QVERIFY(form);
    QVERIFY(tools->SetIdentityOutput(kFixtureIdentityOutput));
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);
}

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
    QTest::newRow("empty message")
        << QByteArray("5000|") << QString() << 5000 << u"Disabled. Wait for 5000 millisecs"_qs;
    QTest::newRow("third piece ignored") << QByteArray("5000|second|third") << u"second"_qs << 5000
                                         << u"Disabled. Wait for 5000 millisecs"_qs;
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
    QTest::newRow("largest wait: held for the cap") << QByteArray(
        "2147483647|x") << u"x"_qs << 600000 << u"Disabled. Wait for 2147483647 millisecs"_qs;
    QTest::newRow("no bar: shown whole")
        << QByteArray("Server says no\n") << u"Server says no\n"_qs << 0 << QString();
    for (const char *wait : { "5000 ", "5000\n", "", "abc", "0", "-5", "2147483648",
             "99999999999999999999999", "0x10" }) {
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
        static_cast<QMessageBox *>(box)->button(QMessageBox::Ok)->click();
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

void TestCooldown::blankIdentityOutputClosesTheWindow()
{
    QVERIFY(tools->SetIdentityOutput(" \n\t\n"));
    SetReply("5000|never seen");
    QCOMPARE(Press(), QStringList { QString::fromUtf8(kNoUniqueIdMessage.data()) });
    QVERIFY(!form->isVisible());
}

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
