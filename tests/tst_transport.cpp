// Request transport: the request's body as curl's --data-urlencode makes it, curl's arguments, and
// the request as the real curl sends it to the reference service: byte for byte what curl makes
// of the five name=value arguments, for every byte a code can hold, while curl's command line,
// which every local user can read, holds nothing of the request.

#include <QTest>

#include "server/service.h"
#include "signin/transport.h"
#include "support/childtestmain.h"
#include "support/servicefixture.h"
#include "support/testing.h"
#include "support/testpki.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr auto kCurlTimeout = 20s;

// formBodyEncodesEachValueAsCurlDoes() spells out the last four values in its expected body, so a
// change here must be made there too.
SignedRequest SampleRequest()
{
    return { "ab-12,2,UUID,0123456789abcdef0123456789abcdef01234567,SER", "1.5", "1709341200",
        "CBF43926", "bd50e269271704b54068e6b5122792c9a9022c10" };
}

// Only the code varies. commandLineHoldsNothingOfTheRequest() repeats the three values after the
// "2" literally when it searches for leaks, so they must be kept the same in both places.
SignedRequest RequestFor(const std::string &code)
{
    return { code
            + ",2,4C4C4544-0042-3510-8052-B4C04F4B4E32,"
              "0123456789abcdef0123456789abcdef01234567,S3Z9NB0K123456",
        "1.5", "1709341200", "CBF43926", "bd50e269271704b54068e6b5122792c9a9022c10" };
}

// The command lines of this process's children named curl, as any local user reads them in
// /proc: the arguments, each ended by a NUL.
std::vector<QByteArray> CurlCommandLines()
{
    std::vector<QByteArray> lines;
    const QByteArray self = QByteArray::number(::getpid());
    for (const std::string &entry : EntriesOf("/proc")) {
        const QString folder = QString::fromStdString("/proc/" + entry);
        const QByteArray stat = ReadAll(folder + QStringLiteral("/stat"));
        // The process name stands in parentheses and may itself hold blanks or parentheses, so the
        // fields are counted from the last one. From "412 (curl) S 400 1", the text two places
        // further on is "S 400 1", and fields[1] is the parent's id, "400".
        const qsizetype close = stat.lastIndexOf(')');
        // A process can end between the listing and this read, so an entry without usable text is
        // passed over.
        if (close < 0 || !stat.contains("(curl)"))
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // Only direct children count, which leaves out curl processes started by other programs on
        // the machine.
        if (fields.size() > 1 && fields[1] == self)
            lines.push_back(ReadAll(folder + QStringLiteral("/cmdline")));
    }
    return lines;
}

} // namespace

// Tests the transport in two ways: against a SignInService on the loopback address with the real
// curl, and against small shell scripts named curl that are put first in PATH. The service's
// callbacks record bodies and command lines in members, which the tests empty before a request and
// read after it.
class TestTransport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void bodyIsCurlsOwnEncodingOfTheArguments_data();
    void bodyIsCurlsOwnEncodingOfTheArguments();
    void commandLineHoldsNothingOfTheRequest();
    void codeLongerThanAnyArgumentReachesCurlWhole();
    void curlArgumentsHoldNothingOfTheRequest();
    void formBodyEncodesEachValueAsCurlDoes_data();
    void formBodyEncodesEachValueAsCurlDoes();
    void enterUrlIsHttpsToTheEnterPage();
    void postRequestFeedsTheBodyOnStandardInputAndKeepsReply();
    void requestHoldingANulByteIsNotSent();
    void postRequestPastTimeoutIsEmpty();
    void postRequestWithoutCurlIsEmpty();

private:
    // What the service received: every body, in order.
    QByteArrayList TakeBodies()
    {
        // The exchange empties the list as it returns it, so a call made before a request also
        // discards what earlier tests left behind.
        const QMutexLocker lock(&mutex_);
        return std::exchange(bodies_, {});
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(service_->Port()); }

    QTemporaryDir dir_;
    TestPki pki_;
    std::string curl_;
    // Guards bodies_ and commandLines_, which the service's callbacks fill. It must not be held
    // during a request, because those callbacks take it before the answer goes out.
    QMutex mutex_;
    QByteArrayList bodies_;
    std::vector<QByteArray> commandLines_;
    // Declared last and so destroyed first, while the members its callbacks reach through this
    // still exist.
    std::unique_ptr<SignInService> service_;
};

void TestTransport::initTestCase()
{
    QVERIFY(dir_.isValid());
    pki_ = MakeTestPki(dir_.path());
    QVERIFY2(pki_.ok(), qPrintable(pki_.error));
    // Neither PostRequest()'s arguments nor the reference run name a CA, so trust in the test
    // certificate has to be set up before the first request.
    TrustOnlyTestCa(pki_);
    curl_ = FindProgram("curl");
    QVERIFY2(!curl_.empty(), "curl is not installed");

    service_ = std::make_unique<SignInService>(TestServiceOptions(pki_));
    service_->SetRequestObserver([this](const std::string &body) {
        const QMutexLocker lock(&mutex_);
        bodies_.append(QByteArray::fromStdString(body));
    });
    // curl waits for this answer, so its command line is read while it runs.
    service_->SetReplyOverride([this](const std::string &) {
        // The scan of /proc is done before the lock is taken, which keeps the locked part down to
        // the insertion.
        const std::vector<QByteArray> lines = CurlCommandLines();
        const QMutexLocker lock(&mutex_);
        commandLines_.insert(commandLines_.end(), lines.begin(), lines.end());
        return RouteReply { 200, "text/plain", "1|seen", {} };
    });
    QVERIFY2(service_->Start(), service_->Error().c_str());
}

void TestTransport::cleanupTestCase()
{
    // A failed check in initTestCase() can end it before the service is made, leaving the pointer
    // null.
    if (service_)
        service_->Stop();
}

void TestTransport::bodyIsCurlsOwnEncodingOfTheArguments_data()
{
    QTest::addColumn<std::string>("code");
    QTest::newRow("a plain code") << "abcd-12345678"s;
    QTest::newRow("blanks, inside and around") << " ab cd-1 2 "s;
    QTest::newRow("quotes and a backslash") << "a\"b'c\\d-1"s;
    QTest::newRow("the form's own signs") << "a&b=c+d%e,f@g~h*i(j)!-1"s;
    // Runs from 1 to 31. NUL is left out because the reference run passes the code as a program
    // argument, which cannot hold one; requestHoldingANulByteIsNotSent() covers that byte.
    std::string control;
    for (char c = 1; c < 32; ++c)
        control += c;
    QTest::newRow("every control byte, then DEL") << control + "\x7f-1"s;
    QTest::newRow("letters beyond ASCII") << "\xc3\xa9t\xc3\xa9-\xe2\x82\xac\xf0\x9d\x84\x9e"s;
    // 0xC3 opens a two-byte sequence, but a hyphen follows, so 0x80 is left as a stray
    // continuation byte.
    QTest::newRow("bytes that are not UTF-8") << "\xff\xfe\xc3-\x80"s;
}

void TestTransport::bodyIsCurlsOwnEncodingOfTheArguments()
{
    QFETCH(std::string, code);
    const SignedRequest request = RequestFor(code);
    TakeBodies();
    QCOMPARE(Shown(PostRequest(Host(), request, kCurlTimeout)), Shown("1|seen"));

    // curl's own encoding: the five values as --data-urlencode name=value arguments.
    RunOptions options;
    options.deadline = kCurlTimeout;
    // -q keeps a user's curl configuration out of the comparison. The values go in raw, so the
    // escaping is curl's own.
    const RunResult reference = RunProgram(curl_,
        { "-q", "-s", "-S", "-X", "POST", EnterUrl(Host()), "--data-urlencode",
            "dqrl=" + request.dqrl, "--data-urlencode", "v=" + request.v, "--data-urlencode",
            "ts=" + request.ts, "--data-urlencode", "crc=" + request.crc, "--data-urlencode",
            "mp=" + request.mp },
        options);
    QCOMPARE(Shown(reference.output), Shown("1|seen"));

    const QByteArrayList bodies = TakeBodies();
    // The first body comes from PostRequest() and the second from the reference run. Comparing
    // them checks the encoding against curl; the last check ties FormBody() to what was really
    // sent.
    QCOMPARE(bodies.size(), 2);
    QCOMPARE(bodies[0], bodies[1]);
    QCOMPARE(bodies[0], Shown(FormBody(request)));
}

void TestTransport::commandLineHoldsNothingOfTheRequest()
{
    const std::string code = "qork-07847668";
    const SignedRequest request = RequestFor(code);
    {
        // Earlier requests recorded their command lines too, and exactly one is expected below.
        // The block releases the mutex before PostRequest(); otherwise the reply callback would
        // wait for it and the request would run into its timeout.
        const QMutexLocker lock(&mutex_);
        commandLines_.clear();
    }
    QCOMPARE(Shown(PostRequest(Host(), request, kCurlTimeout)), Shown("1|seen"));

    const QMutexLocker lock(&mutex_);
    QCOMPARE(commandLines_.size(), std::size_t(1));
    QByteArrayList arguments = commandLines_.front().split('\0');
    QCOMPARE(arguments.takeLast(), QByteArray()); // after the last argument's terminator
    arguments.removeFirst(); // the program's name
    QCOMPARE(arguments, Shown(CurlArguments(EnterUrl(Host()), kCurlTimeout)));
    // These values hold only letters, digits and hyphens, which the form encoding leaves
    // unchanged, so the search would find an encoded copy as well. It covers the whole line,
    // including the program's name that was dropped above.
    for (const std::string &secret : { code, "4C4C4544-0042-3510-8052-B4C04F4B4E32"s,
             "0123456789abcdef0123456789abcdef01234567"s, "S3Z9NB0K123456"s, request.mp, request.ts,
             request.crc }) {
        QVERIFY2(!commandLines_.front().contains(Shown(secret)), secret.c_str());
    }
}

void TestTransport::codeLongerThanAnyArgumentReachesCurlWhole()
{
    // A single argument holds at most 128 KiB on Linux; the body has no such bound. The service
    // takes small bodies only, so a stand-in curl counts what it reads.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("curl")),
        "#!/bin/sh\nprintf '1|%s' \"$(wc -c)\"\n", kExecutable));
    // 300,000 letters exceed the 131,072 bytes of a single argument, so a body passed on the
    // command line could not get through.
    const SignedRequest request = RequestFor(std::string(300'000, 'x') + "-1");
    std::string reply;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        reply = PostRequest(Host(), request, kCurlTimeout);
    }
    QCOMPARE(Shown(reply), Shown("1|" + std::to_string(FormBody(request).size())));
}

void TestTransport::curlArgumentsHoldNothingOfTheRequest()
{
    // The timeout becomes seconds with three decimals, 3500 ms giving "3.500". "@-" makes curl
    // read the body from standard input, and --data-binary sends it unaltered.
    QCOMPARE(Shown(CurlArguments("https://h/enter/index.php", 3500ms)),
        QByteArrayList({ "-q", "-s", "-S", "--max-time", "3.500", "-X", "POST",
            "https://h/enter/index.php", "--data-binary", "@-" }));
}

void TestTransport::formBodyEncodesEachValueAsCurlDoes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("letters, digits and -._~ stand")
        << QByteArray("aZ09-._~") << QByteArray("aZ09-._~");
    QTest::newRow("a blank is a plus") << QByteArray("a b") << QByteArray("a+b");
    // The comma is escaped too, so the commas that separate the parts of dqrl travel as %2C:
    // "ab-12,2" becomes "ab-12%2C2".
    QTest::newRow("the form's own signs are escaped")
        << QByteArray("&=+%,@\"'") << QByteArray("%26%3D%2B%25%2C%40%22%27");
    QTest::newRow("control bytes and DEL")
        << QByteArray("\t\n\r\x01\x7f") << QByteArray("%09%0A%0D%01%7F");
    // Escaping works byte by byte without regard to characters: the two bytes of one letter become
    // %C3%A9, and the invalid 0xFF becomes %FF.
    QTest::newRow("UTF-8 and bytes that are not")
        << QByteArray("\xc3\xa9\xff") << QByteArray("%C3%A9%FF");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestTransport::formBodyEncodesEachValueAsCurlDoes()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(Shown(FormEncode(value.toStdString())), encoded);
    SignedRequest request = SampleRequest();
    // Only dqrl is replaced. The other sample values need no escaping, so the rest of the expected
    // body can be written out plainly. An empty value still leaves its name, as in "dqrl=&v=1.5".
    request.dqrl = value.toStdString();
    QCOMPARE(Shown(FormBody(request)),
        "dqrl=" + encoded
            + "&v=1.5&ts=1709341200&crc=CBF43926&mp=bd50e269271704b54068e6b5122792c9a9022c10");
}

void TestTransport::enterUrlIsHttpsToTheEnterPage()
{
    QCOMPARE(Shown(EnterUrl("h:8443")), Shown("https://h:8443/enter/index.php"));
    QCOMPARE(Shown(EnterUrl("sign.example")), Shown("https://sign.example/enter/index.php"));
}

void TestTransport::postRequestFeedsTheBodyOnStandardInputAndKeepsReply()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // Outer blanks, line ends, a NUL and a byte that is not UTF-8 show up any trimming or text
    // conversion of the reply. The s suffix keeps the bytes after the NUL in the literal.
    const QByteArray reply = Shown("  7000|Welcome\r\n\0\xff|x \n\n"s);
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("reply")), reply));
    // The script stores its arguments, each ended by a NUL, then its input, and only then replies.
    // Its first cat returns at end of input, so the reply depends on PostRequest() closing the
    // pipe after the body.
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("curl")),
        "#!/bin/sh\n"
        "here="
            + ShellQuoted(bin.path())
            + "\n"
              "for argument do printf '%s\\000' \"$argument\"; done > \"$here/arguments\"\n"
              "cat > \"$here/stdin\"\n"
              "cat \"$here/reply\"\n",
        kExecutable));

    const SignedRequest request = SampleRequest();
    std::string output;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        output = PostRequest("h:8443", request, 10s);
    }
    QCOMPARE(Shown(output), reply);
    QCOMPARE(ReadAll(bin.filePath(QStringLiteral("stdin"))), Shown(FormBody(request)));

    // Unlike a line from /proc, this list does not begin with the program's name, so only the
    // empty item at the end is removed.
    QByteArrayList received = ReadAll(bin.filePath(QStringLiteral("arguments"))).split('\0');
    QCOMPARE(received.takeLast(), QByteArray()); // after the last argument's terminator
    QCOMPARE(received, Shown(CurlArguments("https://h:8443/enter/index.php", 10s)));
}

void TestTransport::requestHoldingANulByteIsNotSent()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // Running this script would leave two traces, a file beside it and a reply that is not empty;
    // the checks below look for both.
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("curl")),
        "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\necho '1|sent'\n", kExecutable));
    SignedRequest request = SampleRequest();
    // Without the s suffix the literal would end at "UU" and hold no NUL at all.
    request.dqrl = "ab-12,2,UU\0ID,x,"s;
    std::string ended;
    std::string output;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        // The report tells this refusal apart from other failures that also give an empty reply.
        // Were the callback not called, ended would stay empty and the last check would fail.
        output = PostRequest("h:8443", request, 10s, {},
            [&ended](const RunReport &report) { ended = report.ended; });
    }
    QCOMPARE(Shown(output), Shown(""));
    QVERIFY(!QFile::exists(bin.filePath(QStringLiteral("ran"))));
    QCOMPARE(Shown(ended), Shown("not started: a value holds a NUL byte"));
}

void TestTransport::postRequestPastTimeoutIsEmpty()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // exec puts sleep in place of the shell, so the process that PostRequest() started is the one
    // that sleeps, with no grandchild left holding the output pipe.
    QVERIFY(
        WriteFile(bin.filePath(QStringLiteral("curl")), "#!/bin/sh\nexec sleep 30\n", kExecutable));

    QElapsedTimer clock;
    std::string output;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        clock.start();
        output = PostRequest("h:8443", SampleRequest(), 300ms);
    }
    QCOMPARE(Shown(output), Shown(""));
    // Far above the 300 ms timeout to allow for a slow machine, yet well below the 30 seconds that
    // the script would take.
    QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
}

void TestTransport::postRequestWithoutCurlIsEmpty()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    PathGuard guard;
    qputenv("PATH", QFile::encodeName(empty.path()));
    QCOMPARE(Shown(PostRequest("h:8443", SampleRequest(), 10s)), Shown(""));
}

QUORELL_CHILD_TEST_MAIN(TestTransport)
#include "tst_transport.moc"
