#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/logcapture.h"
#include "support/processes.h"
#include "support/toolfixture.h"

#include "digest/digest.h"
#include "gui/messageview.h"
#include "signin/probe.h"
#include "signin/transport.h"

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextBlock>

#include <sys/stat.h>
#include <unistd.h>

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

    void floodingToolsAreCutAtTheirCap_data();
    void floodingToolsAreCutAtTheirCap();
    void oddBytesFromTheIdentityTool_data();
    void oddBytesFromTheIdentityTool();
    void curlKilledMidRun_data();
    void curlKilledMidRun();
    void hugeReplyIsShownWholeAndQuickly_data();
    void hugeReplyIsShownWholeAndQuickly();
    void streamedReplyIsCutAtItsCap_data();
    void streamedReplyIsCutAtItsCap();
    void longWordWrapsSoEveryCharacterCanBeReached_data();
    void longWordWrapsSoEveryCharacterCanBeReached();
    void tallReplyScrollsInABoxThatFitsTheScreen();
    void hungToolsAreBoundedByTheirTimeout_data();
    void hungToolsAreBoundedByTheirTimeout();
    void replyWithNulBytesIsShown();
    void identityToolThatCannotBeReadWhole_data();
    void identityToolThatCannotBeReadWhole();
    void clockAtTheEdgesStillSigns_data();
    void clockAtTheEdgesStillSigns();

private:
    // Opens the window if the case has not done so, then signs in with a fixed code; settings and
    // scripts have to be ready by the first call.
    QStringList Press();

    // Shared by all cases, so a script replaced by one case would reach the next if cleanup() did
    // not restore the defaults.
    std::unique_ptr<ToolFixture> tools;
    std::unique_ptr<QTemporaryDir> dir;
    Settings settings;
    // Null until a case or Press() opens the window, and null again after cleanup(), so no case
    // inherits a window opened with other settings.
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestFaults::initTestCase()
{
    tools = std::make_unique<ToolFixture>();
    // When this fails, Qt Test runs none of the cases, so they can use the fixture without
    // checking it again.
    QVERIFY(tools->ok);
}

void TestFaults::cleanupTestCase()
{
    tools.reset();
}

// Qt Test calls this before every data row, not just once per function, so a timeout or clock set
// by one row is gone in the next.
void TestFaults::init()
{
    watchdog = std::make_unique<ModalWatchdog>(60000);
    dir = std::make_unique<QTemporaryDir>();
    settings = TestSettings(*dir);
    // TestSettings() has just replaced the whole struct, so the tool paths and the timeout can
    // only be set after it.
    tools->UseIn(settings);
    settings.curlTimeout = std::chrono::seconds(5);
    QVERIFY(tools->SetIdentityOutput(kFixtureIdentityOutput));
    // The number before the bar is not shown: with this reply the box says "ok", which is what the
    // cases that leave the reply alone expect.
    QVERIFY(tools->SetReply("1|ok"));
}

void TestFaults::cleanup()
{
    // The window goes first, while the directory its settings were made from still exists; the
    // watchdog goes after both, so it also covers the closing.
    form.reset();
    dir.reset();
    watchdog.reset();
    // A failed QVERIFY returns at once, so this check stands last, after everything has been
    // released.
    QVERIFY(tools->RestoreDefaults());
}

QStringList TestFaults::Press()
{
    if (!form)
        form = OpenMainWindow(settings);
    // QVERIFY cannot be used in a function that returns a value. The failure travels as a text
    // that no case expects, so the caller's comparison fails and names it.
    if (!form)
        return { u"no window"_qs };
    return PressProceed(form.get(), u"ab-1234"_qs);
}

void TestFaults::floodingToolsAreCutAtTheirCap_data()
{
    QTest::addColumn<QByteArray>("tool");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("lost"); // empty when nothing is
    // Output before the value the client needs, on stdout, with stderr flooded as well.
    const auto flood = [](const char *megabytes) -> QByteArray {
        // "10" becomes 10000000 bytes, under the cap of 16777216, and "100" becomes 100000000,
        // well over it. The value is printed only after the stderr flood, so a client that gave
        // stderr a pipe and did not empty it would hang before seeing the value.
        return "#!/bin/sh\nhead -c " + QByteArray(megabytes)
            + "000000 /dev/zero | tr '\\0' 'x'\nhead -c 10000000 /dev/zero >&2\n";
    };
    const QByteArray uuid = "printf '<key>IOPlatformUUID</key><string>UUID-1</string>'\n";
    const QByteArray serial = "printf '<key>device_serial</key><string>SERIAL-1</string>'\n";
    QTest::newRow("identity tool, 10 MB: read to the end")
        << QByteArray("identity") << flood("10") + uuid << QByteArray("dqrl=ab-1234,2,UUID-1,")
        << QByteArray();
    // Past 16 MiB the tool is ended and what came first is its output: no UUID in it.
    QTest::newRow("identity tool, 100 MB: cut, the UUID lost")
        << QByteArray("identity") << flood("100") + uuid << QByteArray("dqrl=ab-1234,2,,")
        << QByteArray("UUID-1");
    // The newline after the serial is part of the check: the serial must arrive whole and end its
    // line.
    QTest::newRow("profiler, 10 MB: read to the end")
        << QByteArray("profiler") << flood("10") + serial << QByteArray(",SERIAL-1\n")
        << QByteArray();
    // The identity tool is untouched here, so the UUID must still be sent although the profiler
    // was cut.
    QTest::newRow("profiler, 100 MB: cut, the serial lost")
        << QByteArray("profiler") << flood("100") + serial << QByteArray("dqrl=ab-1234,2,UUID-1,")
        << QByteArray("SERIAL-1");
}

// A tool cut at the cap does not stop the sign-in: all rows end with "ok", and only the value
// printed too late is missing from the request.
void TestFaults::floodingToolsAreCutAtTheirCap()
{
    QFETCH(QByteArray, tool);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, lost);
    QVERIFY(tools->SetScript(tool.constData(), script));
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(Press(), QStringList { u"ok"_qs });
    QVERIFY(elapsed.elapsed() < 30000);
    QVERIFY2(tools->CurlRequest().contains(sent), tools->CurlRequest().constData());
    // A byte array always contains the empty one, so without this condition the rows that lose
    // nothing would fail.
    if (!lost.isEmpty())
        QVERIFY2(!tools->CurlRequest().contains(lost), tools->CurlRequest().constData());
}

void TestFaults::oddBytesFromTheIdentityTool_data()
{
    QTest::addColumn<QByteArray>("uuid");
    QTest::addColumn<QString>("message");
    // The bytes ff and fe never occur in UTF-8, and c3 starts a sequence that is not continued;
    // decoding and encoding the UUID again on the way would replace them.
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
    // A record left by an earlier row would spoil the check below that nothing was sent.
    QFile::remove(tools->Path("curl-args"));
    QCOMPARE(Press(), QStringList { message });
    // The UUID is compared byte for byte between its commas, so a replaced or dropped byte fails
    // the case.
    if (!uuid.contains('\0'))
        QVERIFY(tools->CurlRequest().contains(QByteArray("dqrl=ab-1234,2," + uuid + ",")));
    else
        QVERIFY(tools->CurlRequest().isEmpty());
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
    // The script empties its standard input first, so the client can write the whole request
    // before the process dies. $$ is the shell's own process ID, so the shell ends by SIGKILL and
    // not with an exit code.
    QVERIFY(tools->SetScript(
        "curl", "#!/bin/sh\ncat > /dev/null\nprintf '" + printed + "'\nkill -9 $$\n"));
    QCOMPARE(Press(), QStringList { message });
    // Without a reply the user must be able to press again, so the button has to be enabled; after
    // a reply its state is not checked.
    QVERIFY(Find<QPushButton>(form.get(), "Button1")->isEnabled() || !printed.isEmpty());
    QVERIFY(form->isVisible());
}

void TestFaults::hugeReplyIsShownWholeAndQuickly_data()
{
    QTest::addColumn<QByteArray>("message");
    // The reply is cut at 1 MiB; "1|" comes before the message.
    constexpr qsizetype kMessage = 1024 * 1024 - 2;
    // No space or newline anywhere, so line breaking finds no word boundary in 1048574 letters.
    QTest::newRow("a megabyte in one word") << QByteArray(kMessage, 'a');
    QByteArray lines;
    // The loop overshoots and left() trims: 209715 lines of 5 bytes make 1048575, one more than
    // wanted, so only the last newline is cut off.
    while (lines.size() < kMessage)
        lines.append("line\n");
    QTest::newRow("a megabyte of short lines") << lines.left(kMessage);
    QByteArray words;
    while (words.size() < kMessage)
        words.append("sign-in word ");
    QTest::newRow("a megabyte of words in one line") << words.left(kMessage);
}

// The message is shown whole, in a box that fits the screen with OK in sight, and opens in
// well under a second.
void TestFaults::hugeReplyIsShownWholeAndQuickly()
{
    QFETCH(QByteArray, message);
    QVERIFY(tools->SetReply("1|" + message + "|beyond the cap"));
    form = OpenMainWindow(settings);
    QVERIFY(form);
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);
    QString shown;
    QRect box, ok, screen;
    QElapsedTimer elapsed;
    qint64 opened = -1;
    OnNextModal([&](QWidget *modal) {
        opened = elapsed.elapsed();
        QWidget *messageBox = modal;
        QVERIFY(IsMessage(messageBox));
        shown = ModalText(messageBox);
        box = messageBox->frameGeometry();
        QAbstractButton *button = OkButton(messageBox);
        ok = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        screen = messageBox->screen()->availableGeometry();
        button->click();
    });
    elapsed.start();
    Find<QPushButton>(form.get(), "Button1")->click();
    form->Timer1->stop();
    QVERIFY(shown == QString::fromUtf8(message));
    QVERIFY2(opened >= 0 && opened < 3000, qPrintable(QString::number(opened)));
    qInfo("press to the box shown: %lld ms", opened);
    QVERIFY2(box.height() <= screen.height(), qPrintable(QString::number(box.height())));
    QVERIFY2(screen.contains(ok), qPrintable(QString::number(ok.bottom())));
}

void TestFaults::streamedReplyIsCutAtItsCap_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("3 MiB, then the end") << QByteArray("yes aaaa | head -c 3145728");
    QTest::newRow("without end") << QByteArray("yes aaaa");
}

// A server that streams more than a reply may hold: whatever the length, the press keeps the
// first 1 MiB, ends curl long before its timeout and shows the same message. (What this costs
// in memory is a figure of the bench's.)
void TestFaults::streamedReplyIsCutAtItsCap()
{
    QFETCH(QByteArray, stream);
    QVERIFY(tools->SetScript(
        "curl", "#!/bin/sh\ncat > /dev/null\nprintf '1|'\n" + stream + "\ntouch \"$0.ended\"\n"));
    settings.curlTimeout = std::chrono::seconds(60);
    const LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    const QStringList shown = Press();
    QVERIFY2(elapsed.elapsed() < 30000, qPrintable(QString::number(elapsed.elapsed())));

    QByteArray expected;
    while (expected.size() < qsizetype(kReplyCap))
        expected.append("aaaa\n");
    expected = expected.left(qsizetype(kReplyCap) - 2); // after "1|"
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown.front() == QString::fromLatin1(expected));
    QVERIFY2(log.text.contains(u"passed its output cap of 1048576 bytes"_qs), qPrintable(log.text));
    QVERIFY(!QFile::exists(tools->Path("curl") + u".ended"_qs));
}

void TestFaults::longWordWrapsSoEveryCharacterCanBeReached_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("a word of 4000 letters") << QString(4000, u'w');
    // Characters outside the Basic Multilingual Plane are two UTF-16 units each.
    QTest::newRow("4000 emoji, never split in halves") << u"\U0001F600"_qs.repeated(4000);
    // The long word begins in the middle of a line and is followed by ordinary words, so both
    // kinds of line break meet in one message.
    QTest::newRow("words, then a long one, then words")
        << u"Your code: "_qs + QString(3000, u'x') + u" is not known to us."_qs;
}

// Every line the box shows fits its width, and the lines together are the message, every
// character of it.
void TestFaults::longWordWrapsSoEveryCharacterCanBeReached()
{
    QFETCH(QString, message);
    QVERIFY(tools->SetReply("1|" + message.toUtf8()));
    form = OpenMainWindow(settings);
    QVERIFY(form);
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);
    QString joined;
    bool fits = true, split = false;
    OnNextModal([&](QWidget *modal) {
        auto *view = modal->findChild<MessageView *>();
        QVERIFY(view != nullptr);
        // The lines as the view lays them out.
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            const QTextLayout *layout = block.layout();
            for (int i = 0; layout != nullptr && i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const QString shown = block.text().mid(line.textStart(), line.textLength());
                fits = fits && line.naturalTextWidth() <= view->viewport()->width();
                split = split || (!shown.isEmpty() && shown.back().isHighSurrogate());
                joined += shown;
            }
        }
        OkButton(modal)->click();
    });
    Find<QPushButton>(form.get(), "Button1")->click();
    form->Timer1->stop();
    QVERIFY2(fits, "a line is wider than the box");
    QVERIFY2(!split, "a character was split in halves");
    QCOMPARE(joined, message);
}

// 40 lines of 99 characters in words, each wrapped in two: the box stays on the screen with
// OK in sight, and the text scrolls inside it, unchanged.
void TestFaults::tallReplyScrollsInABoxThatFitsTheScreen()
{
    QStringList lines;
    for (int i = 0; i < 40; ++i)
        lines << QString(
            QString::number(i).rightJustified(2, u'0') + u" sign-in word"_qs.repeated(7))
                     .leftJustified(99, u'.');
    const QString message = lines.join(u'\n');
    QVERIFY(tools->SetReply("1|" + message.toUtf8()));
    if (!form)
        form = OpenMainWindow(settings);
    QVERIFY(form);
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1234"_qs);

    QString shown;
    QRect box, ok, screen;
    bool scrolls = false;
    OnNextModal([&](QWidget *modal) {
        QWidget *messageBox = modal;
        QVERIFY(IsMessage(messageBox));
        shown = ModalText(messageBox);
        box = messageBox->frameGeometry();
        QAbstractButton *button = OkButton(messageBox);
        ok = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        screen = messageBox->screen()->availableGeometry();
        auto *view = messageBox->findChild<MessageView *>();
        scrolls = view != nullptr && view->verticalScrollBar()->maximum() > 0;
        button->click();
    });
    Find<QPushButton>(form.get(), "Button1")->click();
    QCOMPARE(shown, message);
    QVERIFY(scrolls);
    QVERIFY2(box.height() <= screen.height(), qPrintable(QString::number(box.height())));
    QVERIFY2(screen.contains(ok), qPrintable(QString::number(ok.bottom())));
}

void TestFaults::hungToolsAreBoundedByTheirTimeout_data()
{
    QTest::addColumn<QByteArray>("tool");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("windowCloses");
    QTest::addColumn<int>("runs"); // runs of the tool that each wait out the timeout
    const QString noId = QString::fromUtf8(kNoUniqueIdMessage.data());
    QTest::newRow("identity tool that never ends: no unique ID")
        << QByteArray("identity") << QByteArray("#!/bin/sh\nexec sleep 3600\n") << noId << true
        << 1;
    // It printed the UUID and ended, leaving a child that holds the pipe: its output counts
    // at once, and the child is ended with it.
    QTest::newRow("identity tool whose child holds the pipe: its output counts")
        << QByteArray("identity")
        << QByteArray("#!/bin/sh\nd=$(dirname \"$0\")\ncat \"$d/identity-output\"\n(") + kReadOwnPid
            + "; echo $self > \"$d/grandchild.new\"; mv \"$d/grandchild.new\" \"$d/grandchild\"; "
              "exec sleep 3600) &\nwhile [ ! -e \"$d/grandchild\" ]; do sleep 0.01; done\n"
        << u"ok"_qs << false << 0;
    // The SATA listing and then the NVMe listing each wait out the timeout: no serial.
    QTest::newRow("profiler that never ends: no serial")
        << QByteArray("profiler") << QByteArray("#!/bin/sh\nexec sleep 3600\n") << u"ok"_qs << false
        << 2;
}

void TestFaults::hungToolsAreBoundedByTheirTimeout()
{
    QFETCH(QByteArray, tool);
    QFETCH(QByteArray, script);
    QFETCH(QString, message);
    QFETCH(bool, windowCloses);
    QFETCH(int, runs);
    QVERIFY(tools->SetScript(tool.constData(), script));
    // A process ID left by an earlier run would otherwise be taken for that of this run's child.
    QFile::remove(tools->Path("grandchild"));
    QFile::remove(tools->Path("curl-args"));
    settings.toolTimeout = std::chrono::milliseconds(400);

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(Press(), QStringList { message });
    const qint64 took = elapsed.elapsed();
    // The lower bound shows that the timeout really was waited out, the upper one that nothing
    // waited longer. Two runs must take from 800 ms to under 2300 ms; with none the press only has
    // to end within 1500 ms.
    QVERIFY2(took >= 400 * runs && took < 400 * runs + 1500, qPrintable(QString::number(took)));
    QCOMPARE(form->isVisible(), !windowCloses);
    // Both rows that go on send the UUID; the check stops at the comma after it, so it holds with
    // or without a serial.
    if (!windowCloses)
        QVERIFY(tools->CurlRequest().contains("dqrl=ab-1234,2,UUID-1,"));

    QFile grandchild(tools->Path("grandchild"));
    if (script.contains("grandchild")) {
        QVERIFY(grandchild.open(QIODevice::ReadOnly));
        const pid_t pid = grandchild.readAll().trimmed().toInt();
        // toInt() gives 0 for an empty or broken file, and 0 is not the ID of a single process, so
        // it must not reach the wait below.
        QVERIFY(pid > 0);
        QVERIFY2(GoneWithin(pid, 2000), "the identity tool's child outlived its run");
    }
}

void TestFaults::identityToolThatCannotBeReadWhole_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    const QString incompatible = QString::fromUtf8(kIncompatibleMessage.data());
    // Neither is a file that can be fingerprinted: the tool counts as missing.
    QTest::newRow("a FIFO in the tool's place") << u"fifo"_qs << incompatible;
    // Reading this would never come to an end, while opening a FIFO without a writer would block
    // before the first read.
    QTest::newRow("a link to /dev/zero in the tool's place") << u"zero"_qs << incompatible;
    // The CRC covers what was read, and the press goes on without a message.
    QTest::newRow("a read that fails part way") << u"partial"_qs << u"ok"_qs;
}

void TestFaults::identityToolThatCannotBeReadWhole()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    // Beside the fixture's tools, whose scripts find their outputs beside themselves.
    const std::string path = Local(tools->Path("identity-read-fails-after-10"));
    ::unlink(path.c_str());
    // Runs on every way out, including a failed check or a skip, so the odd entry does not stay
    // among the shared tools.
    const auto remove = qScopeGuard([&path] { ::unlink(path.c_str()); });
    if (kind == u"fifo"_qs) {
        // The mode includes the execute bit, so the FIFO is not turned down merely for lacking it.
        QCOMPARE(::mkfifo(path.c_str(), 0700), 0);
    } else if (kind == u"zero"_qs) {
        QCOMPARE(::symlink("/dev/zero", path.c_str()), 0);
    } else {
        if (!ReadFaultShimLoaded())
            QSKIP("the read-failure shim is not preloaded (sanitizer build)");
        // QFile::copy() does not overwrite, which is why the path was unlinked first. It keeps the
        // permissions, so the copy can be run like the original.
        QVERIFY(QFile::copy(tools->Path("identity"), QString::fromStdString(path)));
    }
    settings.identityTool = path;

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(Press(), QStringList { message });
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    // Only the partial read leaves the window open; the incompatible message closes it.
    QCOMPARE(form->isVisible(), kind == u"partial"_qs);
    if (kind == u"partial"_qs) {
        const QByteArray script = tools->Read("identity");
        // The copy's name ends in 10, the number of bytes read before the failure, so the CRC sent
        // must cover just the first 10 bytes of the script.
        const std::string crc = CRC32Print(
            quorell::crc32(0, reinterpret_cast<const unsigned char *>(script.constData()), 10));
        QVERIFY2(tools->CurlRequest().contains(QByteArray::fromStdString("\ncrc=" + crc + "\n")),
            tools->CurlRequest().constData());
    }
}

void TestFaults::replyWithNulBytesIsShown()
{
    // The length is given because a plain C string would end at the NUL: 2 bytes for "1|" and 12
    // for the message make 14.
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
    // The timestamp is the UTC time in whole seconds plus the zone offset: 500 ms gives 0, and
    // five hours west make it -18000, so a negative number has to be printed.
    QTest::newRow("1970, zone west of UTC") << qint64(500) << -5 * 3600 << QByteArray("-18000");
    QTest::newRow("1970, UTC") << qint64(0) << 0 << QByteArray("0");
    // 4102444800 seconds plus 3600 is 4102448400, more than a signed 32-bit integer can hold.
    QTest::newRow("2100") << qint64(4102444800000) << 3600 << QByteArray("4102448400");
}

void TestFaults::clockAtTheEdgesStillSigns()
{
    QFETCH(qint64, utcMilliseconds);
    QFETCH(int, offsetSeconds);
    QFETCH(QByteArray, ts);
    settings.clock = [=] { return ClockReading { utcMilliseconds, offsetSeconds }; };
    QCOMPARE(Press(), QStringList { u"ok"_qs });
    // The newlines on both sides make the whole line count, so extra digits or a missing sign
    // would not pass.
    QVERIFY(tools->CurlRequest().contains(QByteArray("\nts=" + ts + "\n")));
}

QUORELL_GUI_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
