#include <QTest>

#include "support/clientform.h"
#include "support/servicefixture.h"
#include "support/serviceload.h"
#include "support/testpki.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "server/service.h"
#include "signin/signing.h"

#include <QRegularExpression>

#include <sys/resource.h>

using namespace quorell;
using namespace std::chrono_literals;

// GCC names AddressSanitizer with a macro, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUORELL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORELL_UNDER_ASAN 1
#endif
#endif

namespace {

#ifdef QUORELL_UNDER_ASAN
// AddressSanitizer slows the service, and this test's own connections, several times over; the
// bound still tells visitors served in turn from visitors held behind slow connections (a pool
// of workers held them for seconds).
constexpr double kBoundMs = 300;
#else
constexpr double kBoundMs = 100;
#endif

} // namespace

// Slow and idle connections against the service with its own limits, while visitors and the
// client are timed alongside, on loopback for about 11 s.
class TestServiceLoad : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        pki = test::MakeTestPki(dir.path());
        QVERIFY2(pki.ok(), qPrintable(pki.error));
        // Both ends of about two thousand connections live in this process.
        rlimit limit {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
        QVERIFY2(limit.rlim_cur >= 4096, "needs 4096 open files");
    }

    void slowAndIdleConnectionsDoNotHoldUpVisitors()
    {
        ServiceOptions options = test::TestServiceOptions(pki);
        SignInService service(options);
        QVERIFY2(service.Start(), service.Error().c_str());

        test::LoadOptions load;
        load.port = service.Port();
        load.caFile = pki.caCert.toStdString();
        load.signInBody = SignInBody(options);
        const test::LoadResult result = test::RunServiceLoad(load);
        const QString summary
            = QStringLiteral("probes %1 (p50 %2 ms, p99 %3 ms, max %4 ms, %5 failed); slow "
                             "connections %6 opened, %7 open at most, %8 closed by the service "
                             "(longest %9 ms); idle %10 opened, %11 closed (longest %12 ms)")
                  .arg(result.probeMs.size())
                  .arg(result.Percentile(50), 0, 'f', 1)
                  .arg(result.Percentile(99), 0, 'f', 1)
                  .arg(result.Percentile(100), 0, 'f', 1)
                  .arg(result.probeFailures.size())
                  .arg(result.slowOpened)
                  .arg(result.slowMostOpenAtOnce)
                  .arg(result.slowClosedByService)
                  .arg(result.slowLongestMs, 0, 'f', 0)
                  .arg(result.idleOpened)
                  .arg(result.idleClosedByService)
                  .arg(result.idleLongestMs, 0, 'f', 0);
        qInfo("%s", qPrintable(summary));

        const std::string firstFailure
            = result.probeFailures.empty() ? std::string() : result.probeFailures.front();
        QVERIFY2(result.probeFailures.empty(), firstFailure.c_str());
        QVERIFY2(result.probeMs.size() >= 150, qPrintable(summary));
        QVERIFY2(result.Percentile(99) <= kBoundMs, qPrintable(summary));
        // The service held the slow connections, rather than refusing them, and ended those
        // whose head had not come within its bound, the idle ones too.
        QVERIFY2(result.slowMostOpenAtOnce >= load.slowConnections * 95 / 100, qPrintable(summary));
        QVERIFY2(
            result.slowClosedByService > 0 && result.slowLongestMs < 11500, qPrintable(summary));
        QVERIFY2(result.idleOpened >= 400, qPrintable(summary));
        QVERIFY2(
            result.idleClosedByService > 0 && result.idleLongestMs < 11500, qPrintable(summary));
    }

    // A botnet's worth of addresses neither empties the code table for good nor holds every
    // connection slot: a newcomer still gets a code, and is still served.
    void manyAttackersDoNotLockANewcomerOut()
    {
        ServiceOptions options = test::TestServiceOptions(pki);
        options.maxConnections = 1024;
        SignInService service(options);
        QVERIFY2(service.Start(), service.Error().c_str());
        const std::string ca = pki.caCert.toStdString();

        const test::CodeFloodResult flood
            = test::RunCodeFlood(service.Port(), 100, 1000, std::chrono::seconds(90));
        qInfo("100 addresses x 1000 GET /: %d codes taken, %d refused, %d connections failed, "
              "%.0f ms",
            flood.taken, flood.refused, flood.failedConnections, flood.ms);
        QCOMPARE(flood.failedConnections, 0);
        QVERIFY(flood.taken >= 99'000); // the table (100 000) is full, or all but
        for (int visit = 0; visit < 3; ++visit) {
            const test::Visit page = test::VisitAsNewcomer(service.Port(), ca, "/", "127.0.0.3");
            qInfo("newcomer's page: %d in %.1f ms", page.status, page.ms);
            QVERIFY2(page.status == 200 && !page.code.empty(), page.error.c_str());
            QVERIFY2(page.ms < 2000, qPrintable(QString::number(page.ms)));
        }

        const test::SilentFlood silent(service.Port(), 32, 32);
        QCOMPARE(silent.Opened(), 32 * 32);
        for (int visit = 0; visit < 3; ++visit) {
            const test::Visit apps
                = test::VisitAsNewcomer(service.Port(), ca, "/apps/", "127.0.0.3");
            qInfo("newcomer's /apps/ beside %d silent connections: %d in %.1f ms",
                silent.StillOpen(), apps.status, apps.ms);
            QVERIFY2(apps.status == 200, apps.error.c_str());
            QVERIFY2(apps.ms < 2000, qPrintable(QString::number(apps.ms)));
        }
        // Room was made one connection at a time: only those accepted once the table was nine
        // tenths full (1 s for their first byte) and the few evicted are gone.
        QVERIFY(silent.StillOpen() >= 32 * 32 * 85 / 100);
    }

    // Connections from as many addresses over a few /24s, each pipelining requests whose replies
    // it never reads, hold more than the whole table and are remade as they go, while newcomers
    // come and a visitor loads the page, asks /status and signs in with its body in two parts:
    // the connections that read nothing are the ones closed, never the visitor's, nor a
    // newcomer.
    void spreadStallClosesOnlyWhatReadsNothing()
    {
        ServiceOptions options = test::TestServiceOptions(pki);
        options.maxConnections = 256;
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService service(options);
        QVERIFY2(service.Start(), service.Error().c_str());

        test::StallOptions stall;
        stall.probes.port = service.Port();
        stall.probes.caFile = pki.caCert.toStdString();
        stall.probes.signInBody = SignInBody(options);
        stall.probes.splitPost = 300ms;
        stall.connections = 320;
        stall.networks = 4;
        stall.endless = true;
        stall.newcomersPerSecond = 100;
        stall.ramp = 2s;
        stall.probing = 8s;
        const test::StallResult result = test::RunSpreadStall(stall);
        service.Stop();
        const QStringList closedForRoom = log.Lines().filter(u"closed to make room"_qs);
        const std::size_t flows = result.probes.ms.size() + result.probes.failures.size();
        const QString summary = QStringLiteral(
            "%1 of %2 flows served, %3 of %4 newcomers; %5 connections closed for room")
                                    .arg(result.probes.ms.size())
                                    .arg(flows)
                                    .arg(result.newcomersServed)
                                    .arg(result.newcomers)
                                    .arg(closedForRoom.size());
        qInfo("%s", qPrintable(summary));
        QVERIFY2(closedForRoom.filter(u"(not reading its replies)"_qs).size() > 0,
            qPrintable(summary)); // the table was full
        QVERIFY2(closedForRoom.filter(QRegularExpression(u"^127\\.(0\\.0|31)\\."_qs)).isEmpty(),
            qPrintable(closedForRoom.join(u'\n')));
        QVERIFY2(result.probes.failures.size() * 20 <= flows,
            qPrintable(summary + u"\n"_qs
                + QString::fromStdString(
                    result.probes.failures.empty() ? "" : result.probes.failures.front())));
        QVERIFY2(result.newcomersServed * 20 >= result.newcomers * 19,
            qPrintable(summary + u"\n"_qs + QString::fromStdString(result.newcomerFailure)));
    }

private:
    static std::function<std::string(const std::string &)> SignInBody(const ServiceOptions &options)
    {
        return [appkey = options.appkey](const std::string &code) {
            SigningInputs inputs { code, UpperAscii(code.substr(0, code.find('-'))),
                "4C4C4544-0042-3510-8052-B4C04F4B4E32", "S3X9NX0T123456", "1A2B3C4D", "secret",
                appkey };
            return test::FormBody(SignRequest(inputs, ReadLocalClock));
        };
    }

    QTemporaryDir dir;
    test::TestPki pki;
};

QTEST_GUILESS_MAIN(TestServiceLoad)
#include "tst_serviceload.moc"
