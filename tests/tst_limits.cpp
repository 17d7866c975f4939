#include <QTest>

#include "server/limits.h"
#include "server/registry.h"
#include "server/routes.h"
#include "support/servicetest.h"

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

    // A flood of addresses that each fail once, each in a /24 of its own, fills the failed-sign-in
    // tables of addresses and of networks; a fresh address is still served, the oldest entry
    // making room.
    void failedSignInTableNeverRefusesAFreshAddress()
    {
        AttemptLimiter attempts(10);
        auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i)
            attempts.RecordFailure("198.51.100.7", now);
        QVERIFY(attempts.Refused("198.51.100.7", now));
        for (std::size_t n = 0; n < AttemptLimiter::kMaxAddresses + 5000; ++n) {
            now += 100us;
            attempts.RecordFailure(std::to_string(10 + n / 65536) + "."
                    + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + ".1",
                now);
        }
        QCOMPARE(attempts.Size(), AttemptLimiter::kMaxAddresses);
        QCOMPARE(attempts.Networks(), AttemptLimiter::kMaxAddresses);
        QVERIFY(!attempts.Refused("203.0.113.5", now));
        attempts.RecordFailure("203.0.113.5", now);
        QCOMPARE(attempts.Size(), AttemptLimiter::kMaxAddresses);
        QVERIFY(!attempts.Refused("203.0.113.5", now));
        // The flood's own addresses are not refused for being many, either.
        QVERIFY(!attempts.Refused("10.1.134.1", now));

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

    // A guesser spread over many addresses of a few networks, each address within its own bound:
    // the failed sign-ins of each network (an IPv4 /24, an IPv6 /48) are bounded too, ten at once
    // and then one a second, and other networks are heard meanwhile.
    void failedSignInsAreBoundedPerNetwork_data()
    {
        QTest::addColumn<QString>("address"); // the address keys of the network, %1 from 1 to 250
        QTest::addColumn<QString>("elsewhere"); // an address of another network
        QTest::newRow("IPv4, a /24") << u"10.1.2.%1"_qs << u"10.1.3.1"_qs;
        QTest::newRow("IPv6, a /48 of /64s") << u"2001:db8:7:%1::/64"_qs << u"2001:db8:8:1::/64"_qs;
    }

    void failedSignInsAreBoundedPerNetwork()
    {
        QFETCH(QString, address);
        QFETCH(QString, elsewhere);
        AttemptLimiter attempts(10);
        auto now = std::chrono::steady_clock::now();
        const auto guess = [&](int n) {
            const std::string key = address.arg(n).toStdString();
            if (attempts.Refused(key, now))
                return 0;
            attempts.RecordFailure(key, now);
            return 1;
        };
        int checked = 0;
        for (int n = 1; n <= 250; ++n)
            checked += guess(n);
        QCOMPARE(checked, 10);
        QVERIFY(!attempts.Refused(elsewhere.toStdString(), now));
        checked = 0;
        for (int second = 0; second < 60; ++second) {
            now += 1s;
            for (int n = 1; n <= 250; ++n)
                checked += guess(n);
        }
        QCOMPARE(checked, 60);
    }

    // 20,000 addresses in 80 /24s, each address in turn sending twelve sign-ins as fast as it
    // is answered: fewer than a thousand guesses are checked in any second.
    void spreadGuesserChecksFewerThanAThousandASecond()
    {
        AttemptLimiter attempts(10);
        auto now = std::chrono::steady_clock::now();
        long most = 0, total = 0;
        for (int second = 0; second < 5; ++second) {
            long checked = 0;
            for (int host = 1; host <= 250; ++host) {
                for (int network = 0; network < 80; ++network) {
                    const std::string key
                        = "10.20." + std::to_string(network) + "." + std::to_string(host);
                    for (int i = 0; i < 12; ++i) {
                        if (!attempts.Refused(key, now)) {
                            attempts.RecordFailure(key, now);
                            ++checked;
                        }
                    }
                }
            }
            most = std::max(most, checked);
            total += checked;
            now += 1s;
        }
        qInfo("the most guesses checked in a second: %ld; %.0f a second over 5 s", most,
            double(total) / 5);
        QVERIFY2(most < 1000, qPrintable(QString::number(most)));
    }

    void failedSignInsAreLimitedPerAddress()
    {
        std::atomic<std::int64_t> shift { 0 };
        const auto start = std::chrono::steady_clock::now();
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

        // Another address is still heard; one of the same /24 once its network may try again,
        // which is at once for one of another network.
        const auto tryFrom = [&](const char *address) {
            test::HttpsConnection other(limited.Port(), pki.caCert.toStdString(), 20s, address);
            if (!other.Connect())
                return Q(other.Error());
            return Q(other
                         .Exchange(test::RequestBytes("POST", "/enter/index.php",
                             { { "Content-Type", "application/x-www-form-urlencoded" } },
                             FormBody(Sign("zz-0000"))))
                         .body);
        };
        const QString unknown = QStringLiteral("2000|Refused: unknown or expired code");
        QCOMPARE(tryFrom("127.0.1.2"), unknown);
        QCOMPARE(tryFrom("127.0.0.2"),
            QStringLiteral("0|Refused: too many attempts from your network, try again shortly"));
        shift = 1;
        QCOMPARE(tryFrom("127.0.0.2"), unknown);

        shift = 59;
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)), tooMany);
        shift = 61;
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)),
            QStringLiteral("3000|Signed in. You can return to your browser."));
    }
};

QTEST_GUILESS_MAIN(TestLimits)
#include "tst_limits.moc"
