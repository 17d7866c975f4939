// A press of Proceed without a window: which stage stops on which input, the order in which
// the stages run their programs and read the clock, and what the hooks are told. Fixture
// scripts stand in for the identity tool, the profiler and curl.

#include <QTest>

#include "signin/intake.h"
#include "signin/press.h"
#include "signin/probe.h"
#include "signin/transport.h"
#include "support/testing.h"
#include "support/toolfixture.h"
#include "support/unprivileged.h"

#include <QFile>

#include <stdexcept>
#include <sys/stat.h>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(quorell::PressStop)

namespace {

constexpr ClockReading kNow { 1'718'000'000'000, 0 };

QString Named(const RunReport &report)
{
    QString name = QFileInfo(QString::fromStdString(std::string(report.program))).fileName();
    if (name == u"profiler"_qs && !report.arguments.empty())
        name += u' ' + QString::fromStdString(report.arguments.back());
    return name;
}

} // namespace

class TestPress : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void stagesRunInOrderAndStopWhereTheyShould_data();
    void stagesRunInOrderAndStopWhereTheyShould();
    void toolFileThatCannotBeOpenedEndsThePressAndItsWait();

private:
    // The press, with every hook recording what it was told in order.
    PressOutcome PressRecording(const QString &typed);

    std::unique_ptr<ToolFixture> tools;
    Settings settings;
    QStringList events;
    QStringList stages; // the stages that said how they ended
};

void TestPress::initTestCase()
{
    tools = std::make_unique<ToolFixture>();
    QVERIFY(tools->ok);
}

void TestPress::init()
{
    QVERIFY(tools->RestoreDefaults());
    settings = {};
    tools->UseIn(settings);
    settings.registrationHost = "signin.test.example";
    settings.toolTimeout = 5s;
    settings.curlTimeout = 5s;
    settings.clock = [this] {
        events << u"clock"_qs;
        return kNow;
    };
    events.clear();
    stages.clear();
}

PressOutcome TestPress::PressRecording(const QString &typed)
{
    PressHooks hooks;
    hooks.showCode = [this](const std::string &code) {
        events << u"code shown: "_qs + QString::fromStdString(code);
    };
    hooks.waitBegins = [this] { events << u"wait begins"_qs; };
    hooks.waitEnds = [this] { events << u"wait ends"_qs; };
    hooks.ran = [this](const RunReport &report) { events << Named(report); };
    hooks.stage
        = [this](const char *stage, const std::string &) { stages << QString::fromLatin1(stage); };
    return Press(typed.toStdString(), settings, "secret", "appkey", hooks);
}

void TestPress::stagesRunInOrderAndStopWhereTheyShould_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("identity"); // the tool's output; "missing": no tool at all
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<PressStop>("stop");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QStringList>("expected"); // what the hooks and the clock saw, in order
    QTest::addColumn<int>("stagesRun"); // each says how it ended, up to the one that stops

    const QStringList toolRuns = { u"wait begins"_qs, u"identity"_qs,
        u"profiler SPSerialATADataType"_qs, u"profiler SPNVMeDataType"_qs, u"wait ends"_qs };
    // The date, then the time stamp: both after the last tool, before curl.
    const QStringList signAndPost
        = { u"clock"_qs, u"clock"_qs, u"wait begins"_qs, u"curl"_qs, u"wait ends"_qs };
    const QString shown = u"code shown: ab-12"_qs;

    QTest::newRow("a code without a hyphen: stage 1 stops, the box shows it trimmed")
        << u" \tab12 \n"_qs << kFixtureIdentityOutput << QByteArray("5000|hi") << PressStop::BadCode
        << false << QStringList { u"code shown: ab12"_qs } << 1;
    QTest::newRow("no identity tool: stage 2 stops and closes the window")
        << u"ab-12"_qs << QByteArray("missing") << QByteArray("5000|hi")
        << PressStop::NoIdentityTool << true << QStringList { shown } << 2;
    QTest::newRow("an identity tool that prints blanks: stage 4 stops, before the profiler")
        << u"ab-12"_qs << QByteArray(" \n\t") << QByteArray("5000|hi") << PressStop::NoUniqueId
        << true << QStringList { shown, u"wait begins"_qs, u"identity"_qs, u"wait ends"_qs } << 4;
    QTest::newRow("a blank reply: stage 7 stops")
        << u"ab-12"_qs << kFixtureIdentityOutput << QByteArray(" \r\n") << PressStop::NoReply
        << false << QStringList { shown } + toolRuns + signAndPost << 7;
    QTest::newRow("a reply: every stage runs")
        << u"  ab-12  "_qs << kFixtureIdentityOutput << QByteArray("5000|Welcome|x")
        << PressStop::None << false << QStringList { shown } + toolRuns + signAndPost << 8;
}

void TestPress::stagesRunInOrderAndStopWhereTheyShould()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, identity);
    QFETCH(QByteArray, reply);
    QFETCH(PressStop, stop);
    QFETCH(bool, closes);
    QFETCH(QStringList, expected);
    QFETCH(int, stagesRun);
    if (identity == "missing")
        settings.identityTool = Local(tools->Path("nowhere"));
    QVERIFY(tools->SetIdentityOutput(identity));
    QVERIFY(tools->SetReply(reply));

    const PressOutcome outcome = PressRecording(typed);
    QCOMPARE(events, expected);
    // Each stage that ran said how it ended, in order, up to the one that stopped.
    QCOMPARE(stages.size(), stagesRun);
    for (qsizetype i = 0; i < stages.size(); ++i)
        QVERIFY2(
            stages[i].startsWith(QString::number(i + 1) + u' '), qPrintable(stages.join(u", "_qs)));
    QCOMPARE(outcome.stop, stop);
    QCOMPARE(outcome.closesWindow, closes);
    switch (stop) {
    case PressStop::None:
        QVERIFY(outcome.message.empty());
        QCOMPARE(QByteArray::fromStdString(outcome.reply), reply);
        QVERIFY(outcome.parsed.hasWait);
        QCOMPARE(outcome.parsed.wait, std::string("5000"));
        QCOMPARE(outcome.parsed.message, std::string("Welcome"));
        break;
    case PressStop::BadCode:
        QCOMPARE(outcome.message, kBadCodeMessage);
        break;
    case PressStop::NoIdentityTool:
        QCOMPARE(outcome.message, kIncompatibleMessage);
        break;
    case PressStop::NoUniqueId:
        QCOMPARE(outcome.message, kNoUniqueIdMessage);
        break;
    case PressStop::NoReply:
        QCOMPARE(outcome.message, kServerProblemMessage);
        break;
    }
}

// The error report's case: the press ends with the error, its wait ended, no tool run.
void TestPress::toolFileThatCannotBeOpenedEndsThePressAndItsWait()
{
    // Under /tmp and open to all, so that an unprivileged child can reach the file.
    QTemporaryDir open(QStringLiteral("/tmp/tst_press-XXXXXX"));
    QVERIFY(open.isValid());
    QCOMPARE(::chmod(Local(open.path()).c_str(), 0777), 0);
    const std::string locked = Local(open.filePath(QStringLiteral("identity")));
    QVERIFY(WriteFile(QFile::decodeName(locked.c_str()), "#!/bin/sh\n"));
    QCOMPARE(::chmod(locked.c_str(), 0000), 0);
    settings.identityTool = locked;
    const QStringList expected = { u"code shown: ab-12"_qs, u"wait begins"_qs, u"wait ends"_qs };

    // Root reads any file whatever its mode: then the press runs as nobody in a child.
    const int result = AsUnprivilegedUser([&] {
        try {
            PressRecording(u"ab-12"_qs);
        } catch (const std::runtime_error &error) {
            if (std::string(error.what()).rfind("Unable to open file", 0) != 0)
                return ChildFailure("the error says " + std::string(error.what()));
            return events == expected ? kPassed : ChildFailure(events.join(u", "_qs).toStdString());
        }
        return ChildFailure("the press went on");
    });
    QCOMPARE(result, kPassed);
}

QTEST_GUILESS_MAIN(TestPress)
#include "tst_press.moc"
