#include <QTest>

#include "support/servicetest.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// The service object: the hooks a test may set on the client's endpoint, and a stop that waits for
// none of them for long.
class TestService : public QObject, public test::ServiceTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString prepared = Prepare();
        QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
        const QString started = StartShared();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void cleanupTestCase() { service.reset(); }

    void init() { ResetShared(); }

    void replyOverrideAnswersInsteadOfTheService_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");

        QTest::newRow("404 with a body") << 404 << "<h1>Not Found</h1>";
        QTest::newRow("500 with a body") << 500 << "Internal error";
        QTest::newRow("blank") << 200 << " \r\n";
    }

    void replyOverrideAnswersInsteadOfTheService()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        service->SetReplyOverride([&](const std::string &) {
            return std::optional<RouteReply>(
                RouteReply { status, "text/plain; charset=utf-8", body.toStdString(), {} });
        });
        QCOMPARE(Q(Post(Sign(FreshCode()))), body);
    }

    void silentServerStillStops()
    {
        SignInService silent(Options(pki));
        QVERIFY2(silent.Start(), silent.Error().c_str());
        silent.SetReplyOverride([&silent](const std::string &) {
            silent.SleepUnlessStopped(10min);
            return std::optional<RouteReply>(
                RouteReply { 200, "text/plain; charset=utf-8", {}, {} });
        });
        QElapsedTimer elapsed;
        elapsed.start();
        const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
        QCOMPARE(Q(PostRequest(host, Sign("ab-0000"), 1s)), QString());
        silent.Stop();
        QVERIFY(elapsed.elapsed() < 15000);
    }
};

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
