#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/toolfixture.h"

#include "signin/transport.h"

#include <QElapsedTimer>

using namespace quorell;
using namespace quorell::test;

// Tools, curl and clocks misbehaving: the client shows a message or goes on, and never
// crashes or hangs past its bounds.
class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void floodingToolsAreReadToTheEnd_data();
    void floodingToolsAreReadToTheEnd();
    void oddBytesFromTheIdentityTool_data();
    void oddBytesFromTheIdentityTool();
    void curlKilledMidRun_data();
    void curlKilledMidRun();
    void hugeReplyIsShownCutAndQuickly();
    void replyWithNulBytesIsShown();
    void clockAtTheEdgesStillSigns_data();
    void clockAtTheEdgesStillSigns();

private:
    QStringList Press();

    std::unique_ptr<ToolFixture> tools;
    std::unique_ptr<QTemporaryDir> dir;
    Settings settings;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestFaults::initTestCase()
{
    tools = std::make_unique<ToolFixture>();
    QVERIFY(tools->ok);
}

void TestFaults::cleanupTestCase()
{
    tools.reset();
}

void TestFaults::init()
{
    watchdog = std::make_unique<ModalWatchdog>(60000);
    dir = std::make_unique<QTemporaryDir>();
    settings = TestSettings(*dir);
    tools->UseIn(settings);
    settings.curlTimeout = std::chrono::seconds(5);
    QVERIFY(tools->SetIdentityOutput(kFixtureIdentityOutput));
    QVERIFY(tools->SetReply("1|ok"));
}

void TestFaults::cleanup()
{
    form.reset();
    dir.reset();
    watchdog.reset();
    QVERIFY(tools->SetScript("identity", "#!/bin/sh\ncat \"$(dirname \"$0\")/identity-output\"\n"));
    QVERIFY(tools->SetScript("profiler", "#!/bin/sh\nexit 0\n"));
    QVERIFY(tools->SetScript("curl",
        "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/curl-args\"\n"
        "cat > \"$d/stdin\"\ncat \"$d/reply\"\n"));
}

QStringList TestFaults::Press()
{
    if (!form)
        form = OpenMainWindow(settings);
    if (!form)
        return { u"no window"_qs };
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);
    QStringList shown;
    DismissNextMessage(&shown);
    Find<QPushButton>(form.get(), "Button1")->click();
    return shown;
}

void TestFaults::floodingToolsAreReadToTheEnd_data()
{
    QTest::addColumn<QByteArray>("tool");
    QTest::addColumn<QByteArray>("script");
    // 100 MB before the value the client needs, on stdout, with stderr flooded as well.
    const QByteArray flood
        = "head -c 100000000 /dev/zero | tr '\\0' 'x'\nhead -c 10000000 /dev/zero >&2\n";
    QTest::newRow("identity tool")
        << QByteArray("identity")
        << "#!/bin/sh\n" + flood + "printf '<key>IOPlatformUUID</key><string>UUID-1</string>'\n";
    QTest::newRow("profiler") << QByteArray("profiler") << "#!/bin/sh\n" + flood;
}

void TestFaults::floodingToolsAreReadToTheEnd()
{
    QFETCH(QByteArray, tool);
    QFETCH(QByteArray, script);
    QVERIFY(tools->SetScript(tool.constData(), script));
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(Press(), QStringList { u"ok"_qs });
    QVERIFY(elapsed.elapsed() < 30000);
    QVERIFY(tools->CurlArguments().contains("dqrl=ab-1234,2,UUID-1,"));
}

void TestFaults::oddBytesFromTheIdentityTool_data()
{
    QTest::addColumn<QByteArray>("uuid");
    QTest::addColumn<QString>("message");
    QTest::newRow("invalid UTF-8 goes out as it is") << QByteArray("\xff\xfe-\xc3") << u"ok"_qs;
    // An argument cannot hold a NUL byte, so such a UUID cannot reach curl: the press ends
    // as for an unreachable server, and nothing is sent.
    QTest::newRow("NUL byte") << QByteArray("AB\0CD", 5)
                              << QString::fromUtf8(kServerProblemMessage.data());
}

void TestFaults::oddBytesFromTheIdentityTool()
{
    QFETCH(QByteArray, uuid);
    QFETCH(QString, message);
    QVERIFY(tools->SetIdentityOutput("<key>IOPlatformUUID</key><string>" + uuid + "</string>"));
    QFile::remove(tools->Path("curl-args"));
    QCOMPARE(Press(), QStringList { message });
    if (!uuid.contains('\0'))
        QVERIFY(tools->CurlArguments().contains("dqrl=ab-1234,2," + uuid + ","));
    else
        QVERIFY(tools->CurlArguments().isEmpty());
    QVERIFY(form->isVisible());
}

void TestFaults::curlKilledMidRun_data()
{
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QString>("message");
    QTest::newRow("before any output")
        << QByteArray() << QString::fromUtf8(kServerProblemMessage.data());
    // Only the output counts, never the exit status: what arrived is the reply.
    QTest::newRow("after part of the reply") << QByteArray("1|part") << u"part"_qs;
}

void TestFaults::curlKilledMidRun()
{
    QFETCH(QByteArray, printed);
    QFETCH(QString, message);
    QVERIFY(tools->SetScript(
        "curl", "#!/bin/sh\ncat > /dev/null\nprintf '" + printed + "'\nkill -9 $$\n"));
    QCOMPARE(Press(), QStringList { message });
    QVERIFY(Find<QPushButton>(form.get(), "Button1")->isEnabled() || !printed.isEmpty());
    QVERIFY(form->isVisible());
}

void TestFaults::hugeReplyIsShownCutAndQuickly()
{
    QByteArray reply = "1|";
    reply.append(QByteArray(10'000'000, 'a'));
    QVERIFY(tools->SetReply(reply));
    QElapsedTimer elapsed;
    elapsed.start();
    const QStringList shown = Press();
    QVERIFY2(elapsed.elapsed() < 10000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown.front().startsWith(u"aaaa"_qs));
    QVERIFY(shown.front().endsWith(u"\u2026"_qs));
    QVERIFY(shown.front().size() < 5000);

    // A tall message is cut after its 40th line as well.
    QByteArray lines = "1|";
    for (int i = 0; i < 100000; ++i)
        lines.append("line\n");
    QVERIFY(tools->SetReply(lines));
    form->Timer1->stop();
    Find<QPushButton>(form.get(), "Button1")->setEnabled(true);
    const QStringList tall = Press();
    QCOMPARE(tall.size(), 1);
    QCOMPARE(tall.front().count(u'\n'), 40);
}

void TestFaults::replyWithNulBytesIsShown()
{
    QVERIFY(tools->SetReply(QByteArray("1|before\0after", 14)));
    const QStringList shown = Press();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.front(), QString::fromUtf8(QByteArray("before\0after", 12)));
}

void TestFaults::clockAtTheEdgesStillSigns_data()
{
    QTest::addColumn<qint64>("utcMilliseconds");
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<QByteArray>("ts");
    QTest::newRow("1970, zone west of UTC") << qint64(500) << -5 * 3600 << QByteArray("-18000");
    QTest::newRow("1970, UTC") << qint64(0) << 0 << QByteArray("0");
    QTest::newRow("2100") << qint64(4102444800000) << 3600 << QByteArray("4102448400");
}

void TestFaults::clockAtTheEdgesStillSigns()
{
    QFETCH(qint64, utcMilliseconds);
    QFETCH(int, offsetSeconds);
    QFETCH(QByteArray, ts);
    settings.clock = [=] { return ClockReading { utcMilliseconds, offsetSeconds }; };
    QCOMPARE(Press(), QStringList { u"ok"_qs });
    QVERIFY(tools->CurlArguments().contains("\nts=" + ts + "\n"));
}

QUORELL_GUI_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
