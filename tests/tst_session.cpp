#include <QTest>

#include "support/servicetest.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// One connection's steps: the bounds on a request's head and body, refusals, and the deadlines
// of slow and idle connections.
class TestSession : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    // Each row is a request sent as it stands and the status it must get. Rows with 200 stand
    // beside the refusals they resemble, to show that the refusal comes from the one thing that
    // differs.
    void requestHeadIsBounded_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");

        // Host is the first field, so the loop adds count - 1 more: withFields(100, "1") has Host
        // and X-Field-1 to X-Field-99, and withFields(2, value) has Host and one field that
        // carries the value.
        const auto withFields = [](int count, const QByteArray &value) -> QByteArray {
            QByteArray request = "GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (int i = 1; i < count; ++i)
                request += "X-Field-" + QByteArray::number(i) + ": " + value + "\r\n";
            return request + "\r\n";
        };
        const QByteArray post = "POST /enter/index.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n";
        QTest::newRow("100 header fields") << withFields(100, "1") << 200;
        QTest::newRow("101 header fields") << withFields(101, "1") << 431;
        // The rest of the head takes 53 bytes, so it is 16053 bytes long here, below 16384, and
        // 16437 in the next row. With two fields, the bound on their number plays no part.
        QTest::newRow("a head just under 16 KiB") << withFields(2, QByteArray(16000, 'v')) << 200;
        QTest::newRow("a head over 16 KiB") << withFields(2, QByteArray(16 * 1024, 'v')) << 431;
        // Goes past both bounds, the number of fields and the 16 KiB.
        QTest::newRow("4000 empty header fields") << withFields(4000, "") << 431;
        // A repeated length is refused even when the values agree, and so is the list "5, 5"
        // below; no rule for choosing between them is needed.
        QTest::newRow("two equal Content-Length fields")
            << post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\ndqrl=" << 400;
        QTest::newRow("two different Content-Length fields")
            << post + "Content-Length: 5\r\nContent-Length: 4\r\n\r\ndqrl=" << 400;
        QTest::newRow("a Content-Length list") << post + "Content-Length: 5, 5\r\n\r\ndqrl=" << 400;
        // The same body with a single length passes, so the refusals above come from the length
        // fields and not from the form.
        QTest::newRow("one Content-Length") << post + "Content-Length: 5\r\n\r\ndqrl=" << 200;
        // Anything but exactly "chunked" could make a proxy in front and the service disagree
        // on where the request ends: refused, and the connection closed.
        const QByteArray chunked = "5\r\ndqrl=\r\n0\r\n\r\n";
        // The body is one chunk of 5 bytes, "dqrl=", and the zero chunk that ends it. Names of
        // codings are compared without regard to case, as the next row checks.
        QTest::newRow("Transfer-Encoding: chunked")
            << post + "Transfer-Encoding: chunked\r\n\r\n" + chunked << 200;
        QTest::newRow("Transfer-Encoding: Chunked, any case")
            << post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked << 200;
        // A second request stands where the body would be. Were the unknown coding ignored, those
        // bytes could be taken for a request of their own; the reply has to be the refusal.
        QTest::newRow("Transfer-Encoding: xchunked")
            << post + "Transfer-Encoding: xchunked\r\n\r\nGET /apps/ HTTP/1.1\r\n\r\n"
            << 400;
        QTest::newRow("Transfer-Encoding: identity")
            << post + "Transfer-Encoding: identity\r\n\r\nGET /apps/ HTTP/1.1\r\n\r\n"
            << 400;
        QTest::newRow("Transfer-Encoding: chunked, identity")
            << post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked << 400;
        QTest::newRow("Transfer-Encoding twice")
            << post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked
            << 400;
        // The field is refused on a method that usually has no body, too, though none is sent
        // here.
        QTest::newRow("Transfer-Encoding on a GET") << QByteArray(
            "GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n")
                                                    << 400;
        // RFC 9112 3.2: an HTTP/1.1 request names its host once; HTTP/1.0 may leave it out.
        QTest::newRow("no Host") << QByteArray("GET /apps/ HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("Host twice")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n")
            << 400;
        QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /apps/ HTTP/1.0\r\n\r\n") << 200;
        // RFC 9112 5.2: a line folded onto the next is obsolete.
        QTest::newRow("a folded header line")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n")
            << 400;
        QTest::newRow("a folded header line, by a tab")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo\r\n\r\n")
            << 400;
        // Folded onto a line whose value is empty, the value is the fold's alone.
        QTest::newRow("Transfer-Encoding folded after an empty value")
            << post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunked << 400;
        QTest::newRow("Content-Length folded after an empty value")
            << post + "Content-Length:\r\n 5\r\n\r\ndqrl=" << 400;
        QTest::newRow("Host folded after an empty value")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\n\r\n") << 400;
        QTest::newRow("a field folded after an empty value, by a tab")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note:\r\n\tone\r\n\r\n")
            << 400;
        QTest::newRow("a field folded after blanks only")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note:  \r\n one\r\n\r\n")
            << 400;
        // A line that begins with a blank is refused even when there is no field before it to be
        // folded onto.
        QTest::newRow("a blank before the first field")
            << QByteArray("GET /apps/ HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n") << 400;
    }

    void requestHeadIsBounded()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const test::HttpsReply reply = Fetch(request.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, status);
        // After a refused head it is not certain where the next request would begin, so the
        // connection cannot be used again and the reply has to say so.
        if (status != 200)
            QCOMPARE(Q(reply.Header("connection")), QStringLiteral("close"));
        // An ordinary request must still succeed after each row, refused or not.
        QVERIFY(Get("/apps/") != "(failed)");
    }

    // Where RFC 9112 is strict: a trailer never joins the head and counts toward the body's bound
    // (7.1.2); Host is one host and port, never a list, userinfo or a path (3.2); an absolute-form
    // target is served as its path on its host (3.2.2); empty lines before the request line are
    // ignored (2.2).
    void framingAsRfc9112ReadsIt_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body"); // what the reply's body holds, when it matters

        const QByteArray chunkedPost = "POST /enter/index.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n0\r\n";
        const QString notAForm
            = u"2000|Refused: the body must be application/x-www-form-urlencoded"_qs;
        QTest::newRow("a chunked body, no type")
            << QByteArray(chunkedPost + "\r\n") << 200 << notAForm;
        QTest::newRow("a trailer Content-Type does not make the body a form")
            << QByteArray(chunkedPost + "Content-Type: application/x-www-form-urlencoded\r\n\r\n")
            << 200 << notAForm;
        QTest::newRow("9 KiB of trailer")
            << QByteArray(chunkedPost + "X-Trailer: " + QByteArray(9 * 1024, 't') + "\r\n\r\n")
            << 413 << u"0|Refused: request too large"_qs;
        const auto withHost = [](const QByteArray &host) -> QByteArray {
            return "GET /apps/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        };
        const QString apps = u"Products that sign in with Quorell"_qs;
        QTest::newRow("Host with a port") << withHost("127.0.0.1:8443") << 200 << apps;
        QTest::newRow("Host an IPv6 literal") << withHost("[::1]:8443") << 200 << apps;
        QTest::newRow("Host a name") << withHost("localhost") << 200 << apps;
        QTest::newRow("Host a list") << withHost("127.0.0.1, example.com") << 400 << QString();
        QTest::newRow("Host a list without blanks")
            << withHost("127.0.0.1,example.com") << 400 << QString();
        QTest::newRow("Host with userinfo") << withHost("user@127.0.0.1") << 400 << QString();
        QTest::newRow("Host with a path") << withHost("127.0.0.1/apps/") << 400 << QString();
        QTest::newRow("Host with a port that is no number")
            << withHost("127.0.0.1:http") << 400 << QString();
        const auto absolute = [](const QByteArray &target) -> QByteArray {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        };
        QTest::newRow("an absolute-form target")
            << absolute("https://127.0.0.1/apps/") << 200 << apps;
        QTest::newRow("an absolute-form target, its scheme in upper case")
            << absolute("HTTPS://127.0.0.1:8443/apps/") << 200 << apps;
        QTest::newRow("an absolute-form target names the host, not Host")
            << absolute("https://help.test.example/") << 200 << u"Quorell help"_qs;
        QTest::newRow("an absolute-form target without a path")
            << absolute("https://127.0.0.1") << 200 << u"Sign in with Quorell"_qs;
        QTest::newRow("an absolute-form target with userinfo")
            << absolute("https://user@127.0.0.1/apps/") << 400 << QString();
        QTest::newRow("an absolute-form target over plain http")
            << absolute("http://127.0.0.1/apps/") << 400 << QString();
        QTest::newRow("an empty line before the request line")
            << QByteArray("\r\n" + withHost("127.0.0.1")) << 200 << apps;
        QTest::newRow("two empty lines before the request line")
            << QByteArray("\r\n\r\n" + withHost("127.0.0.1")) << 200 << apps;
        QTest::newRow("a bare line feed before the request line")
            << QByteArray("\n" + withHost("127.0.0.1")) << 400 << QString();
    }

    void framingAsRfc9112ReadsIt()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, body);
        const test::HttpsReply reply = Fetch(request.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, status);
        QVERIFY2(Q(reply.body).contains(body), reply.body.c_str());
        QVERIFY(Get("/apps/") != "(failed)");
    }

    // A page's cookie sent as a trailer is no Cookie: /status answers as for anyone else.
    void trailerNeverReachesTheRoutes()
    {
        const Page page = LoadPage();
        QVERIFY(!page.code.empty() && !page.cookie.empty());
        const std::string status = "/status?code=" + page.code;
        QVERIFY(Q(GetWithCookie(status, page.cookie).body).contains(u"\"issued\""_qs));
        const test::HttpsReply trailed = Fetch("GET " + status
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nCookie: "
            + page.cookie + "\r\n\r\n");
        QVERIFY2(trailed.ok(), trailed.error.c_str());
        QCOMPARE(Q(trailed.body), Q("{\"code\":\"" + page.code + "\",\"state\":\"unknown\"}"));
    }

    // A HEAD is answered without a body, refused or not.
    void refusedHeadHasNoBody()
    {
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString(), 5s);
        QVERIFY2(connection.Connect(), connection.Error().c_str());
        const test::HttpsReply reply = connection.Exchange(
            "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n");
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 400);
        // A byte sent as a body here would be read by a client as the start of the next reply.
        // Leftover() covers what arrived along with the reply, ClosedByServer() what might follow
        // it.
        QCOMPARE(connection.Leftover(), std::size_t(0));
        QVERIFY2(connection.ClosedByServer(5s), "more came after the reply");
    }

    void refusesOversizedBodyAndKeepsServing_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("expectContinue"); // announce the body and wait, as curl does

        // The smallest size that is refused; readsBodyUpToTheLimit() covers the largest that is
        // accepted.
        QTest::newRow("8 KiB and one byte, sent whole")
            << int(SignInService::kMaxBodyBytes) + 1 << false;
        QTest::newRow("100 KiB, sent whole") << 100 * 1024 << false;
        QTest::newRow("10 MB, announced with Expect: 100-continue") << 10 * 1024 * 1024 << true;
    }

    void refusesOversizedBodyAndKeepsServing()
    {
        QFETCH(int, size);
        QFETCH(bool, expectContinue);
        // The five bytes of "dqrl=" count too, so the body has exactly `size` bytes: for 8193 it
        // is 5 + 8188.
        const std::string body = "dqrl=" + std::string(std::size_t(size) - 5, 'a');
        std::string request = test::RequestBytes("POST", "/enter/index.php",
            { { "Content-Type", "application/x-www-form-urlencoded" } }, body);
        // Keeps the head, which still announces the full size, and drops the body, so the refusal
        // has to come from the announcement alone. The cut falls before the blank line, so Expect
        // joins the head as its last field.
        if (expectContinue) {
            const std::size_t headEnd = request.find("\r\n\r\n");
            request = request.substr(0, headEnd) + "\r\nExpect: 100-continue\r\n\r\n";
        }
        const test::HttpsReply reply = Fetch(request);
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 413);
        QCOMPARE(Q(reply.body), QStringLiteral("0|Refused: request too large"));
        QCOMPARE(Q(reply.Header("connection")), QStringLiteral("close"));

        // A complete sign-in must still go through after the refusal.
        const std::string code = FreshCode();
        QCOMPARE(
            Q(Post(Sign(code))), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    // A chunk's extensions are read as its data is: they count toward the body's bound.
    void chunkExtensionsCountTowardTheBody_data()
    {
        QTest::addColumn<QByteArray>("chunks"); // what follows the head
        QTest::addColumn<int>("status");
        // Makes `count` equal chunks, each with `extension` letters after ";x=", and the zero
        // chunk that ends the body: chunks(1, 5, "dqrl=") gives "5;x=eeeee\r\ndqrl=\r\n0\r\n\r\n".
        const auto chunks = [](int count, int extension, const std::string &data) {
            std::string body;
            char size[16];
            // Chunk sizes are written in hexadecimal: the 3077 bytes of data in the second row
            // become "c05".
            std::snprintf(size, sizeof size, "%zx", data.size());
            for (int i = 0; i < count; ++i)
                body += size + (";x=" + std::string(std::size_t(extension), 'e')) + "\r\n" + data
                    + "\r\n";
            return QByteArray::fromStdString(body + "0\r\n\r\n");
        };
        QTest::newRow("a small extension") << chunks(1, 5, "dqrl=") << 200;
        // 3072 bytes of extension and 3077 of data come to about 6 KiB, so they pass even when
        // counted together.
        QTest::newRow("3 KiB of extension and 3 KiB of data")
            << chunks(1, 3 * 1024, "dqrl=" + std::string(3 * 1024, 'a')) << 200;
        QTest::newRow("9 KiB of extension on one chunk") << chunks(1, 9 * 1024, "dqrl=") << 413;
        // Only 9 bytes of data, but 9216 of extension, more than the 8192 allowed. Counting each
        // chunk by itself would let this through.
        QTest::newRow("1 KiB of extension on each of nine one-byte chunks")
            << chunks(9, 1024, "a") << 413;
        // More than 1 MiB in all, so the bound is passed while most of the body is still to be
        // sent.
        QTest::newRow("1 KiB of extension on each of 1024 one-byte chunks")
            << chunks(1024, 1024, "a") << 413;
        // The extension is on the zero chunk, when all data has been read; that line must count as
        // well.
        QTest::newRow("9 KiB of extension on the last chunk") << QByteArray::fromStdString(
            "5\r\ndqrl=\r\n0;x=" + std::string(9 * 1024, 'e') + "\r\n\r\n")
                                                              << 413;
    }

    void chunkExtensionsCountTowardTheBody()
    {
        QFETCH(QByteArray, chunks);
        QFETCH(int, status);
        const std::string head = "POST /enter/index.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n";
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString(), 10s);
        QVERIFY2(connection.Connect(), connection.Error().c_str());
        // Sent in pieces as a client streams them, so that a refusal can come part way.
        QVERIFY(connection.Send(head));
        // A send may fail once the service has refused the body and closed. That only ends the
        // loop: the reply is read all the same, and it is what the test judges.
        bool sent = true;
        for (qsizetype at = 0; sent && at < chunks.size(); at += 16 * 1024)
            sent = connection.Send(chunks.mid(at, 16 * 1024).toStdString());
        const test::HttpsReply reply = connection.Read();
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, status);
        if (status == 413)
            QCOMPARE(Q(reply.body), QStringLiteral("0|Refused: request too large"));
    }

    void readsBodyUpToTheLimit()
    {
        // Exactly kMaxBodyBytes, with "dqrl=" included. The complaint about the missing field v
        // shows that the body was read and taken apart as a form, not refused for its size.
        const test::HttpsReply reply
            = PostForm("dqrl=" + std::string(SignInService::kMaxBodyBytes - 5, 'a'));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(Q(reply.body), QStringLiteral("2000|Refused: missing field v"));
    }

    void rangeIsIgnored()
    {
        // "bytes=0-" has 8 bytes and each ",0-" adds 3, so the loop ends at 8000 with 2665 ranges,
        // each asking for the whole page. That is still well under the bound on the head.
        std::string ranges = "bytes=0-";
        while (ranges.size() < 8000)
            ranges += ",0-";
        const std::string page = Get("/apps/");
        const test::HttpsReply reply
            = Fetch(test::RequestBytes("GET", "/apps/", { { "Range", ranges } }));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        QCOMPARE(Q(reply.body), Q(page));
        // An empty value stands for a field that is not there: a plain 200 carries no
        // Content-Range.
        QCOMPARE(Q(reply.Header("content-range")), QString());
    }

    void slowOrIdleConnectionsAreClosed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("logged"); // what the connection log says of it

        QTest::newRow("head sent a line every 300 ms")
            << u"dribble"_qs << u"127.0.0.1: read the request head: "_qs;
        // Here the line to be found is the refusal itself; the other rows look for the step during
        // which the time ran out.
        QTest::newRow("refused, then a byte every 300 ms")
            << u"dribble after refusal"_qs
            << u"127.0.0.1: refused (400): unsupported Transfer-Encoding"_qs;
        QTest::newRow("kept open after a request")
            << u"idle after request"_qs << u"127.0.0.1: wait for the next request: "_qs;
        QTest::newRow("TLS done, no request")
            << u"no request"_qs << u"127.0.0.1: read the request head: "_qs;
        QTest::newRow("TCP only, no TLS handshake")
            << u"no handshake"_qs << u"127.0.0.1: wait for the first byte: "_qs;
    }

    void slowOrIdleConnectionsAreClosed()
    {
        QFETCH(QString, how);
        QFETCH(QString, logged);
        ServiceOptions options = Options(pki);
        options.headTimeout = 1s;
        options.idleTimeout = 1s;
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService strict(options);
        QVERIFY2(strict.Start(), strict.Error().c_str());

        test::HttpsConnection connection(strict.Port(), pki.caCert.toStdString(), 5s);
        QElapsedTimer elapsed;
        elapsed.start();
        bool closed = false;
        if (how == u"no handshake"_qs) {
            QVERIFY2(connection.ConnectTcp(), connection.Error().c_str());
            closed = connection.ClosedByServer(5s);
        } else {
            QVERIFY2(connection.Connect(), connection.Error().c_str());
            if (how == u"idle after request"_qs) {
                QCOMPARE(connection.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
                elapsed.restart();
                closed = connection.ClosedByServer(5s);
            } else if (how == u"no request"_qs) {
                closed = connection.ClosedByServer(5s);
            } else if (how == u"dribble after refusal"_qs) {
                // What comes after a refusal is read for a while from the refusal, not from
                // each byte.
                QCOMPARE(connection
                             .Exchange("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Transfer-Encoding: gzip\r\n\r\n")
                             .status,
                    400);
                elapsed.restart();
                while (!closed && elapsed.elapsed() < 5000) {
                    QThread::msleep(300);
                    closed = !connection.Send("x");
                }
            } else {
                // Each line comes well within a second; only a bound on the whole head ends it.
                QVERIFY(connection.Send("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
                while (!closed && elapsed.elapsed() < 5000) {
                    QThread::msleep(300);
                    closed = !connection.Send("X-Slow: 1\r\n");
                }
            }
        }
        QVERIFY(closed);
        QVERIFY2(elapsed.elapsed() >= 900 && elapsed.elapsed() < 3000,
            qPrintable(QString::number(elapsed.elapsed())));
        strict.Stop();
        // The log names the step that failed, and why.
        const QStringList lines = log.Lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                     [&](const QString &line) { return line.startsWith(logged); }),
            qPrintable(lines.join(u'\n')));
    }

    void keptOpenRequestsAreAnsweredWithoutDelay()
    {
        // Delayed acknowledgements against a reply held back for them stall each request about
        // 40 ms; answered at once, a request on a kept-open connection takes a millisecond or two.
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString());
        // One connection serves all 40 requests, so the handshake is not part of the times.
        QVERIFY2(connection.Connect(), connection.Error().c_str());
        std::vector<qint64> times;
        for (int i = 0; i < 40; ++i) {
            QElapsedTimer elapsed;
            elapsed.start();
            const test::HttpsReply reply
                = connection.Exchange(test::RequestBytes("GET", "/status?code=ab-1"));
            // Taken before the checks, so that these are not timed.
            times.push_back(elapsed.nsecsElapsed());
            QVERIFY2(reply.ok() && reply.status == 200, reply.error.c_str());
        }
        std::sort(times.begin(), times.end());
        // Judges the median, times[20] of the 40 sorted values, so that a few slow requests on a
        // busy machine do not fail the test. The times are in nanoseconds: the bound is 20 ms,
        // between the usual millisecond or two and a stall of 40.
        QVERIFY2(times[times.size() / 2] < 20'000'000, qPrintable(QString::number(times[20])));
    }
};

// As with any class declared in a .cpp file with Q_OBJECT, the moc output has to be included after
// it.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
