#include <QTest>

#include "support/servicetest.h"
#include "server/limits.h"
#include "server/registry.h"
#include "server/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// The keys limits count under, and the bound on failed sign-ins: its table, and a service that
// applies it.
class TestLimits : public QObject, public test::ServiceTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString prepared = Prepare();
        QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    }

    void networkKeys_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("addressKey");
        QTest::addColumn<QString>("networkKey");
        QTest::newRow("IPv4") << u"192.0.2.7"_qs << u"192.0.2.7"_qs << u"192.0.2.0/24"_qs;
        QTest::newRow("IPv4-mapped IPv6")
            << u"::ffff:192.0.2.7"_qs << u"192.0.2.7"_qs << u"192.0.2.0/24"_qs;
        QTest::newRow("IPv6") << u"2001:db8:0:1:2:3:4:5"_qs << u"2001:db8:0:1::/64"_qs
                              << u"2001:db8:0::/48"_qs;
        QTest::newRow("IPv6, zero groups") << u"::1"_qs << u"0:0:0:0::/64"_qs << u"0:0:0::/48"_qs;
    }

    void networkKeys()
    {
        QFETCH(QString, address);
        QFETCH(QString, addressKey);
        QFETCH(QString, networkKey);
        const std::string text = address.toStdString();
        std::string key;
        std::array<unsigned char, 4> v4 {};
        std::array<unsigned char, 16> v6 {};
        if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
            key = AddressKey(v4);
        else if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1)
            key = AddressKey(v6);
        else
            QFAIL("not an address");
        QCOMPARE(Q(key), addressKey);
        QCOMPARE(Q(NetworkKey(key)), networkKey);
        // Keys that AddressKey never makes belong to no network.
        QCOMPARE(Q(NetworkKey("")), QString());
        QCOMPARE(Q(NetworkKey("localhost")), QString());
    }

    // A flood of addresses that each fail once fills the failed-sign-in table; a fresh address
    // is still served, the oldest entry making room.
    void failedSignInTableNeverRefusesAFreshAddress()
    {
        AttemptLimiter attempts(10);
        auto now = std::chrono::system_clock::now();
        for (int i = 0; i < 10; ++i)
            attempts.RecordFailure("198.51.100.7", now);
        QVERIFY(attempts.Refused("198.51.100.7", now));
        for (std::size_t n = 0; n < AttemptLimiter::kMaxAddresses + 5000; ++n) {
            now += 100us;
            attempts.RecordFailure("10." + std::to_string(n / 65536) + "."
                    + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256),
                now);
        }
        QCOMPARE(attempts.Size(), AttemptLimiter::kMaxAddresses);
        QVERIFY(!attempts.Refused("203.0.113.5", now));
        attempts.RecordFailure("203.0.113.5", now);
        QCOMPARE(attempts.Size(), AttemptLimiter::kMaxAddresses);
        QVERIFY(!attempts.Refused("203.0.113.5", now));
        // The flood's own addresses are not refused for being many, either.
        QVERIFY(!attempts.Refused("10.1.134.159", now));

        // Through the routes: a valid sign-in from a fresh address is signed in.
        ServiceOptions options = Options(pki);
        CodeRegistry codes(options.codeLifetime);
        AttemptLimiter flooded(options.failedSignInsPerMinute);
        Routes routes(options, codes, flooded);
        const auto at = options.clock();
        for (std::size_t n = 0; n < AttemptLimiter::kMaxAddresses; ++n)
            flooded.RecordFailure("10.9." + std::to_string(n / 256 % 256) + "."
                    + std::to_string(n % 256) + "/" + std::to_string(n / 65536),
                at);
        QVERIFY(codes.Register("ab-1234", at));
        const std::string body = test::FormBody(Sign("ab-1234"));
        const RouteReply reply = routes.Answer({ "POST", "/enter/index.php", "127.0.0.1",
            "application/x-www-form-urlencoded", body, "203.0.113.9" });
        QVERIFY2(Q(reply.body).contains(u"Signed in"_qs), reply.body.c_str());
    }

    void failedSignInsAreLimitedPerAddress()
    {
        std::atomic<std::int64_t> shift { 0 };
        const auto start = std::chrono::system_clock::now();
        ServiceOptions options = Options(pki);
        options.clock = [&] { return start + std::chrono::seconds(shift.load()); };
        SignInService limited(options);
        QVERIFY2(limited.Start(), limited.Error().c_str());
        QVERIFY(limited.RegisterCode("ab-1234"));
        const std::string host = "127.0.0.1:" + std::to_string(limited.Port());
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(Q(PostRequest(host, Sign("zz-0000"), kCurlTimeout)),
                QStringLiteral("2000|Refused: unknown or expired code"));
        }
        // The eleventh try is refused unread, a good one too, with no wait asked of the client.
        const QString tooMany
            = QStringLiteral("0|Refused: too many attempts, try again in a minute");
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)), tooMany);

        // Another address is still heard.
        test::HttpsConnection other(limited.Port(), pki.caCert.toStdString(), 20s, "127.0.0.2");
        QVERIFY2(other.Connect(), other.Error().c_str());
        const test::HttpsReply reply = other.Exchange(test::RequestBytes("POST", "/enter/index.php",
            { { "Content-Type", "application/x-www-form-urlencoded" } },
            FormBody(Sign("zz-0000"))));
        QCOMPARE(Q(reply.body), QStringLiteral("2000|Refused: unknown or expired code"));

        shift = 59;
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)), tooMany);
        shift = 61;
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)),
            QStringLiteral("3000|Signed in. You can return to your browser."));
    }
};

QTEST_GUILESS_MAIN(TestLimits)
#include "tst_limits.moc"
