#include <QTest>

#include "support/servicetest.h"
#include "support/testing.h"
#include "systools/runner.h"

#include "server/tlssocket.h"

#include <QThread>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// The TLS policy, and the certificate and key the service is started with.
class TestTls : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    void tlsPolicyAdmitsOnlyModernSuites_data()
    {
        QTest::addColumn<int>("maxVersion");
        QTest::addColumn<QString>("ciphers"); // what a TLS 1.2 client offers, in its order
        QTest::addColumn<QString>("negotiated"); // protocol and suite, or empty when refused

        QTest::newRow("TLS 1.3") << TLS1_3_VERSION << u"DEFAULT"_qs << u"TLSv1.3"_qs;
        // AES128-GCM comes second in the client's list yet is expected, which only a server that
        // applies its own order gives. The next row offers ChaCha20 alone, showing that it was
        // outranked here and not excluded.
        QTest::newRow("TLS 1.2, ChaCha20 offered first: the server's order wins")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"_qs
            << u"TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"_qs;
        QTest::newRow("TLS 1.2, ChaCha20 only")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-CHACHA20-POLY1305"_qs
            << u"TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"_qs;
        QTest::newRow("TLS 1.2, CBC suites only")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"_qs
            << QString();
        // Both are AEAD suites like the accepted ones, but they use RSA key exchange in place of
        // ECDHE.
        QTest::newRow("TLS 1.2, no forward secrecy")
            << TLS1_2_VERSION << u"AES128-GCM-SHA256:AES256-GCM-SHA384"_qs << QString();
        // OpenSSL 3 does not negotiate TLS 1.1 above security level 0. Without this setting the
        // client itself would give up, and the row would say nothing about the service.
        QTest::newRow("TLS 1.1") << TLS1_1_VERSION << u"DEFAULT:@SECLEVEL=0"_qs << QString();
    }

    void tlsPolicyAdmitsOnlyModernSuites()
    {
        QFETCH(int, maxVersion);
        QFETCH(QString, ciphers);
        QFETCH(QString, negotiated);
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString(), 5s);
        SSL_CTX *tls = connection.TlsContext();
        // Zero lifts the lower bound to whatever the library supports, so a default minimum above
        // maxVersion cannot make the client fail by itself.
        QVERIFY(SSL_CTX_set_min_proto_version(tls, 0) == 1);
        QVERIFY(SSL_CTX_set_max_proto_version(tls, maxVersion) == 1);
        // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately. That is
        // why the TLS 1.3 row expects a protocol without a suite.
        QVERIFY(SSL_CTX_set_cipher_list(tls, ciphers.toLatin1().constData()) == 1);
        const bool connected = connection.Connect();
        QCOMPARE(connected, !negotiated.isEmpty());
        if (connected) {
            const QString got = maxVersion == TLS1_3_VERSION
                ? Q(connection.Protocol())
                : Q(connection.Protocol() + " " + connection.Cipher());
            QCOMPARE(got, negotiated);
        }
    }

    void clientRefusesCertificateTheCaDidNotSign()
    {
        ServiceOptions options = Options(pki);
        // Certificate and key are replaced together, so they fit each other and Start() succeeds.
        // The refusal is thus left to the client.
        options.certFile = pki.rogueCert.toStdString();
        options.keyFile = pki.rogueKey.toStdString();
        SignInService rogue(options);
        QVERIFY2(rogue.Start(), rogue.Error().c_str());
        // With the code registered, the empty reply below cannot be put down to an unknown code.
        QVERIFY(rogue.RegisterCode("ab-1234"));
        const std::string host = "127.0.0.1:" + std::to_string(rogue.Port());
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)), QString());
    }

    void startFailsWithKeyThatDoesNotFit()
    {
        ServiceOptions options = Options(pki);
        // Only the key changes; the certificate stays the one from Options(pki), so the two do not
        // belong together.
        options.keyFile = pki.rogueKey.toStdString();
        SignInService mismatched(options);
        QVERIFY(!mismatched.Start());
        QVERIFY(!mismatched.Error().empty());
    }

    // OpenSSL would hold a ClientHello of up to 128 KiB while it comes: one longer than any real
    // one is refused as soon as its length is read, so that handshakes under way hold little.
    void clientHelloLongerThanAnyRealOneIsRefusedAtOnce_data()
    {
        QTest::addColumn<int>("length"); // what the hello says it holds
        QTest::addColumn<bool>("refused");
        QTest::newRow("130,000 bytes") << 130'000 << true;
        QTest::newRow("a byte past the bound") << int(TlsSocket::kMaxClientHello) + 1 << true;
        QTest::newRow("the bound, still coming") << int(TlsSocket::kMaxClientHello) << false;
    }

    void clientHelloLongerThanAnyRealOneIsRefusedAtOnce()
    {
        QFETCH(int, length);
        QFETCH(bool, refused);
        ServiceOptions options = Options(pki);
        options.headTimeout = 60s; // so that only the hello's length can close it soon
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        // A handshake record holding the hello's header and the first of its bytes, the header
        // itself in two reads.
        const auto size = static_cast<unsigned>(length);
        std::string record = { 22, 3, 1, 0x40, 0 };
        record += { 1, char(size >> 16), char(size >> 8 & 0xff), char(size & 0xff) };
        record += std::string(0x4000 - 4, '\0');
        test::HttpsConnection raw(bounded.Port(), pki.caCert.toStdString(), 5s);
        QVERIFY2(raw.ConnectTcp(), raw.Error().c_str());
        QVERIFY(raw.Send(record.substr(0, 7)));
        QThread::msleep(50);
        QVERIFY(raw.Send(record.substr(7)));
        QCOMPARE(raw.ClosedByServer(refused ? 10s : 1s), refused);
        bounded.Stop();
        QCOMPARE(log.Lines().filter(u"127.0.0.1: handshake: Message too long"_qs).size(),
            refused ? 1 : 0);
    }

    void certificateOrKeyThatIsNotAFileIsRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("which"); // "cert" or "key"
        QTest::addColumn<QString>("what"); // "fifo" or "directory"
        QTest::newRow("a FIFO as the certificate") << u"cert"_qs << u"fifo"_qs;
        QTest::newRow("a FIFO as the key") << u"key"_qs << u"fifo"_qs;
        QTest::newRow("a folder as the key") << u"key"_qs << u"directory"_qs;
    }

    // A FIFO would block the start in open() for ever: it is refused at once, by the service
    // and by quorell-service, which says so and exits with 2.
    void certificateOrKeyThatIsNotAFileIsRefusedAtOnce()
    {
        QFETCH(QString, which);
        QFETCH(QString, what);
        // The name differs per row, for example "cert-fifo". Whatever an earlier run left there is
        // removed first, as either kind, because mkfifo() and mkdir() fail on an existing path.
        const std::string path = Local(dir.filePath(which + u"-"_qs + what));
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        QCOMPARE(
            what == u"fifo"_qs ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        ServiceOptions options = Options(pki);
        (which == u"cert"_qs ? options.certFile : options.keyFile) = path;
        // Started before both attempts, so the 5000 ms checked at the end cover the start in this
        // process and the child's run together.
        QElapsedTimer elapsed;
        elapsed.start();
        SignInService refused(options);
        QVERIFY(!refused.Start());
        QVERIFY2(Q(refused.Error()).endsWith(Q(path) + u" is not a regular file"_qs),
            refused.Error().c_str());

        // The deadline keeps a blocked child from holding up the test, and the kept error output
        // is what the search for the message reads.
        RunOptions bounded;
        bounded.deadline = 10s;
        bounded.keepErrorOutput = 4096;
        const RunResult run = RunProgram(QUORELL_SERVICE_PROGRAM,
            { "--port", "0", "--cert", options.certFile, "--key", options.keyFile }, bounded);
        QCOMPARE(run.end, ChildEnd::Exited);
        QCOMPARE(run.status, 2);
        QVERIFY2(Q(run.errorOutput).contains(u"is not a regular file"_qs), run.errorOutput.c_str());
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
