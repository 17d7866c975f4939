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

private:
    // A service's routes without sockets, with the limits of its options, on the clocks a case
    // moves through them.
    struct Routed {
        explicit Routed(const ServiceOptions &given)
            : options(given)
            , codes(options.codeLifetime, options.codesPerAddress, options.codesPerNetwork)
            , attempts(options.failedSignInsPerMinute, options.failedSignInsPerNetworkPerMinute,
                  options.failedSignInBurstPerNetwork)
            , routes(options, codes, attempts)
        {
        }

        QString Post(const std::string &body, const std::string &address)
        {
            return Q(routes
                         .Answer({ "POST", "/enter/index.php", "127.0.0.1",
                             "application/x-www-form-urlencoded", body, address })
                         .body);
        }

        // The code of the sign-in page address loads.
        std::string Page(const std::string &address)
        {
            const std::string page
                = routes.Answer({ "GET", "/", "127.0.0.1", "", "", address }).body;
            const std::size_t at = page.find("data-code=\"") + 11;
            return page.substr(at, page.find('"', at) - at);
        }

        ServiceOptions options;
        CodeRegistry codes;
        AttemptLimiter attempts;
        Routes routes;
    };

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

    // Sixty addresses of a /24 fail sign-ins fifty a second; their neighbour signs in with the
    // code its own page shows, every 0.7 s. The neighbour is never refused, and a guess of the
    // network reaches no code but its own network's: its failures are refused unchecked once
    // the network is past its bound, whatever code they name.
    void neighbourOfAGuessingNetworkSignsInWithItsOwnCode()
    {
        Routed routed(Options(pki));
        const auto start = std::chrono::steady_clock::now();
        std::chrono::milliseconds elapsed { 0 };
        routed.options.clock = [&] { return start + elapsed; };
        const auto post = [&](const std::string &code, const std::string &address) {
            return routed.Post(test::FormBody(Sign(code)), address);
        };
        const std::string elsewhere = routed.Page("10.89.0.1"); // another network's code
        int tries = 0, signedIn = 0, checked = 0, refused = 0;
        for (int step = 0; step < 1000; ++step, elapsed += 20ms) {
            const QString guess = post("zzzz-" + std::to_string(10'000'000 + step),
                "10.88.0." + std::to_string(step % 60 + 1));
            checked += guess.contains(u"unknown or expired code"_qs) ? 1 : 0;
            refused += guess.contains(u"too many attempts"_qs) ? 1 : 0;
            if (step % 35 == 0) {
                ++tries;
                const std::string code = routed.Page("10.88.0.200");
                signedIn += post(code, "10.88.0.200").contains(u"|Signed in"_qs) ? 1 : 0;
            }
        }
        qInfo("the neighbour signed in %d times of %d; of 1000 guesses over 20 s, %d were checked",
            signedIn, tries, checked);
        QCOMPARE(signedIn, tries);
        QCOMPARE(checked + refused, 1000);
        // Ten at once, then one a second.
        QVERIFY2(checked <= 10 + 20 + 1, qPrintable(QString::number(checked)));
        // Past its bound, the network reaches no other network's code, even one it names right.
        QCOMPARE(post(elsewhere, "10.88.0.7"),
            u"0|Refused: too many attempts from your network, try again shortly"_qs);
        QCOMPARE(routed.codes.StateOf(elsewhere, routed.options.clock()), CodeState::Issued);
    }

    // Past its own bound an address reaches only the codes it was given itself: a neighbour's
    // code is refused it, its own signs in.
    void addressPastItsBoundReachesOnlyItsOwnCodes()
    {
        ServiceOptions options = Options(pki);
        options.failedSignInBurstPerNetwork = 1'000'000;
        Routed routed(options);
        const auto post = [&](const std::string &code, const std::string &address) {
            return routed.Post(test::FormBody(Sign(code)), address);
        };
        const std::string neighbours = routed.Page("10.7.0.2");
        const std::string own = routed.Page("10.7.0.1");
        for (int i = 0; i < options.failedSignInsPerMinute; ++i)
            QCOMPARE(post("zzzz-0000000" + std::to_string(i), "10.7.0.1"),
                u"2000|Refused: unknown or expired code"_qs);
        const QString tooMany = u"0|Refused: too many attempts, try again in a minute"_qs;
        const QString signedIn = u"3000|Signed in. You can return to your browser."_qs;
        QCOMPARE(post("zzzz-00000000", "10.7.0.1"), tooMany);
        QCOMPARE(post(neighbours, "10.7.0.1"), tooMany);
        QCOMPARE(routed.codes.StateOf(neighbours, routed.options.clock()), CodeState::Issued);
        QCOMPARE(post(own, "10.7.0.1"), signedIn);
        QCOMPARE(post(neighbours, "10.7.0.2"), signedIn);
    }

    // Refusals run on the steady clock: a wall clock stepped back an hour lengthens none, and the
    // time stamps are still read against the wall clock.
    void wallClockSteppedBackLengthensNoRefusal()
    {
        Routed routed(Options(pki));
        const auto start = std::chrono::steady_clock::now();
        std::chrono::seconds elapsed { 0 };
        std::chrono::seconds wallShift { 0 };
        routed.options.clock = [&] { return start + elapsed; };
        routed.options.wallClock = [&] { return std::chrono::system_clock::now() + wallShift; };
        const auto post = [&](const std::string &code) {
            return routed.Post(test::FormBody(Sign(code)), "192.0.2.9");
        };
        for (int i = 0; i < routed.options.failedSignInsPerMinute; ++i)
            post("zzzz-0000000" + std::to_string(i));
        QCOMPARE(post("zzzz-00000000"), u"0|Refused: too many attempts, try again in a minute"_qs);
        wallShift = -1h;
        elapsed = 61s;
        QVERIFY(routed.codes.Register("ab-1234", routed.options.clock()));
        QCOMPARE(post("ab-1234"), u"3000|Signed in. You can return to your browser."_qs);
        // The wall clock still dates the stamp: two days behind, it is out of range.
        wallShift = -std::chrono::hours(24 * 2);
        QVERIFY(routed.codes.Register("cd-5678", routed.options.clock()));
        QCOMPARE(post("cd-5678"),
            u"2000|Refused: time stamp out of range (check the computer's clock)"_qs);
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
        // The eleventh try is refused, a good one too when the code was not the address's own (it
        // was registered, no one's), with no wait asked of the client.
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
