#include <QTest>

#include "server/limits.h"
#include "server/registry.h"
#include "server/routes.h"
#include "support/servicetest.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// The table of sign-in codes: their form, life, case, and the shares of addresses and networks
// however it is filled.
class TestRegistry : public QObject, public test::ServiceTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString prepared = Prepare();
        QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    }

    void issuedCodesAreReadableUniqueAndRandom()
    {
        CodeRegistry registry;
        const auto now = std::chrono::steady_clock::now();
        QSet<QString> codes;
        // Four letters and eight digits: 26^4 * 10^8 codes, about 45 bits.
        const QRegularExpression form(QStringLiteral("^[a-z]{4}-[0-9]{8}$"));
        for (int i = 0; i < 500; ++i) {
            const std::optional<std::string> code = registry.Issue(now);
            QVERIFY(code.has_value());
            QVERIFY2(form.match(Q(*code)).hasMatch(), code->c_str());
            QVERIFY2(!codes.contains(Q(*code)), code->c_str());
            codes.insert(Q(*code));
            QCOMPARE(registry.StateOf(*code, now), CodeState::Issued);
        }
    }

    // 100 owners each at their share fill the table: a newcomer still gets a code, taken from
    // the heaviest holder's oldest; a used code is never taken; an expired code stops counting
    // towards its owner's share at once.
    void fullTableStillIssuesToANewcomer()
    {
        constexpr std::size_t kShare = CodeRegistry::kMaxCodes / 100;
        CodeRegistry registry(300s, kShare);
        const auto now = std::chrono::steady_clock::now();
        QVERIFY(registry.Register("ab-1234", now));
        QVERIFY(registry.SignIn("ab-1234", now));
        std::vector<std::string> firsts; // each owner's oldest code
        for (int owner = 0; owner < 100; ++owner) {
            for (std::size_t i = 0; i < kShare; ++i) {
                const auto code = registry.Issue(now, "owner-" + std::to_string(owner));
                QVERIFY(code.has_value());
                if (i == 0)
                    firsts.push_back(*code);
            }
        }
        QVERIFY(registry.OwnerAtShare("owner-99", now));
        const std::optional<std::string> newcomer = registry.Issue(now, "newcomer");
        QVERIFY(newcomer.has_value());
        QCOMPARE(registry.StateOf(*newcomer, now), CodeState::Issued);
        QCOMPARE(registry.StateOf("ab-1234", now), CodeState::SignedIn);
        // The used code plus 100 full shares is one more than the table holds, and the
        // newcomer one more again: two holders at the top lost their oldest code.
        const auto lost = std::count_if(firsts.begin(), firsts.end(), [&](const std::string &code) {
            return registry.StateOf(code, now) == CodeState::Unknown;
        });
        QCOMPARE(lost, 2);

        // Once they expire, an owner's codes no longer count: it may take codes again.
        QVERIFY(registry.OwnerAtShare("owner-5", now + 299s));
        QVERIFY(!registry.OwnerAtShare("owner-5", now + 301s));
        QVERIFY(registry.Issue(now + 301s, "owner-5").has_value());
    }

    void newcomersCodeOutlivesASpreadAttacker_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("survives"); // further codes issued to others, at least
        QTest::newRow("100,000 addresses, each of its own network, one code each")
            << u"one code each"_qs << 90'000;
        QTest::newRow("100 addresses signing every code they take in") << u"signed in"_qs << 10'000;
        QTest::newRow("a full table whose codes have all expired") << u"expired"_qs << 10'000;
        QTest::newRow("one address signing in one code after another")
            << u"one address"_qs << 10'000;
    }

    // However the table is filled, a newcomer gets a code, and keeps it while many more are
    // issued to other addresses: among owners that hold as many codes the oldest code goes
    // first, every kept code counts toward its owner's share, signed in or not, and expired
    // codes go before any live one.
    void newcomersCodeOutlivesASpreadAttacker()
    {
        QFETCH(QString, how);
        QFETCH(int, survives);
        constexpr std::size_t kFull = CodeRegistry::kMaxCodes;
        CodeRegistry registry(300s, kFull / 100, kFull / 10);
        auto now = std::chrono::steady_clock::now();
        const auto address = [](std::size_t n) {
            return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256)
                + "." + std::to_string(n % 256);
        };
        const auto network = [](const std::string &owner) { return NetworkKey(owner); };
        const std::optional<std::string> victim = registry.Issue(now, "192.0.2.1", "192.0.2.0/24");
        QVERIFY(victim.has_value());

        if (how == u"one code each"_qs) {
            // Each address in a /24 of its own, as an attacker with the loopback range has.
            for (std::size_t n = 1; registry.Size() < kFull; ++n) {
                const std::string owner = "10." + std::to_string(n / 256 % 256) + "."
                    + std::to_string(n % 256) + "." + std::to_string(n / 65536 + 1);
                QVERIFY(registry.Issue(now, owner, owner.substr(0, owner.rfind('.')) + ".0/24"));
            }
        } else if (how == u"signed in"_qs) {
            for (std::size_t owner = 0; registry.Size() < kFull; ++owner) {
                const std::string key = address(owner);
                // Past its network's share an address only trades its network's codes: the
                // next network's addresses fill the table.
                while (registry.Size() < kFull && !registry.GroupAtShare(network(key), now)) {
                    const std::optional<std::string> code = registry.Issue(now, key, network(key));
                    if (!code)
                        break; // its share: signed in, its codes still count
                    QVERIFY(registry.SignIn(*code, now));
                }
            }
        } else if (how == u"expired"_qs) {
            for (std::size_t n = 0; registry.Size() < kFull; ++n)
                QVERIFY(registry.Issue(now, address(n), network(address(n))));
            now += 301s; // every code has expired, and is still kept for its page
        } else {
            const std::string attacker = "198.51.100.7";
            std::size_t taken = 0;
            while (const std::optional<std::string> code
                = registry.Issue(now, attacker, network(attacker))) {
                QVERIFY(registry.SignIn(*code, now));
                ++taken;
            }
            QCOMPARE(taken, kFull / 100);
        }
        QVERIFY(registry.Size() > 0);

        const std::optional<std::string> newcomer
            = registry.Issue(now, "203.0.113.5", "203.0.113.0/24");
        QVERIFY(newcomer.has_value());
        int further = 0;
        for (std::size_t n = 0; further < 150'000; ++n, ++further) {
            if (registry.StateOf(*newcomer, now) != CodeState::Issued)
                break;
            const std::string other = "172.16." + std::to_string(n / 256 % 256) + "."
                + std::to_string(n % 256) + std::to_string(n / 65536);
            QVERIFY(registry.Issue(now, other, network(other)).has_value());
            if (further >= survives && how != u"one code each"_qs)
                break;
        }
        qInfo("the newcomer's code outlived %d codes issued to others", further);
        QVERIFY2(further >= survives, qPrintable(QString::number(further)));
        if (how == u"one address"_qs)
            QCOMPARE(registry.StateOf(*victim, now), CodeState::Issued);
    }

    // Rotating addresses spread over many networks, each loading the page in turn and so each
    // holding one code, churn a full table: a newcomer of a network of its own keeps its code
    // for its whole life, since the networks holding the most give up theirs.
    void newcomersCodeLastsItsLifeWhileRotatingAddressesChurn()
    {
        constexpr int kAddresses = 105'000;
        constexpr int kNetworks = 420;
        CodeRegistry registry(300s);
        auto now = std::chrono::steady_clock::now();
        int turn = 0, refused = 0;
        const auto churn = [&](int loads) {
            for (int i = 0; i < loads; ++i, ++turn) {
                const int network = turn % kNetworks, host = turn % kAddresses / kNetworks + 1;
                const std::string owner = "10." + std::to_string(network / 256) + "."
                    + std::to_string(network % 256) + "." + std::to_string(host);
                refused += registry.Issue(now, owner, NetworkKey(owner)) ? 0 : 1;
            }
        };
        churn(int(CodeRegistry::kMaxCodes));
        QCOMPARE(registry.Size(), CodeRegistry::kMaxCodes);
        const std::optional<std::string> newcomer
            = registry.Issue(now, "192.0.2.7", "192.0.2.0/24");
        QVERIFY(newcomer.has_value());
        // A thousand page loads a second, for the five minutes of the newcomer's code.
        int issuedFor = 0;
        for (; issuedFor < 299 && registry.StateOf(*newcomer, now) == CodeState::Issued;
             ++issuedFor) {
            now += 1s;
            churn(1000);
        }
        qInfo("the newcomer's code stayed issued for %d s beside %d page loads", issuedFor, turn);
        QCOMPARE(issuedFor, 299);
        QCOMPARE(registry.StateOf(*newcomer, now), CodeState::Issued);
        QCOMPARE(refused, 0);
    }

    // A page load costs the same however full the table is: no walk over it, ever.
    void pageLoadCostDoesNotGrowWithTheTable()
    {
        CodeRegistry registry(300s);
        auto now = std::chrono::steady_clock::now();
        for (std::size_t n = 0; registry.Size() < CodeRegistry::kMaxCodes; ++n) {
            const std::string owner = "10.0." + std::to_string(n / 256 % 256) + "."
                + std::to_string(n % 256) + "-" + std::to_string(n / 65536);
            QVERIFY(registry.Issue(now, owner, "net-" + std::to_string(n / 200)));
        }
        // Twenty simulated seconds of page loads, some as codes start to expire.
        qint64 slowest = 0;
        QElapsedTimer each;
        for (int load = 0; load < 2000; ++load) {
            now += 10ms;
            if (load == 1000)
                now += 300s;
            each.start();
            QVERIFY(registry.Issue(now, "192.0.2." + std::to_string(load % 250), "192.0.2.0/24"));
            slowest = std::max(slowest, each.nsecsElapsed());
        }
        qInfo("slowest page load's code: %.3f ms", double(slowest) / 1e6);
        QVERIFY2(slowest < 50'000'000, qPrintable(QString::number(slowest / 1'000'000)));
    }

    // The addresses of one network share a wider quota, so that a holder of many addresses
    // (an IPv4 /24, an IPv6 /48) cannot take the table alone; a code counts against it until it
    // expires, signed in or not. A newcomer of a network at its share still gets a code, at the
    // cost of the oldest code of the address holding the most in that network (the oldest
    // first among addresses holding as many), as the whole table does.
    void networkHoldsOnlyItsShareOfCodes()
    {
        CodeRegistry registry(300s, 2, 3);
        const auto now = std::chrono::steady_clock::now();
        const std::optional<std::string> first = registry.Issue(now, "10.0.0.1", "10.0.0.0/24");
        const std::optional<std::string> second = registry.Issue(now, "10.0.0.1", "10.0.0.0/24");
        const std::optional<std::string> third = registry.Issue(now, "10.0.0.2", "10.0.0.0/24");
        QVERIFY(first && second && third);
        QVERIFY(registry.GroupAtShare("10.0.0.0/24", now));
        const std::optional<std::string> fourth = registry.Issue(now, "10.0.0.3", "10.0.0.0/24");
        QVERIFY(fourth.has_value());
        QCOMPARE(registry.StateOf(*first, now), CodeState::Unknown);
        QCOMPARE(registry.StateOf(*second, now), CodeState::Issued);
        QVERIFY(registry.GroupAtShare("10.0.0.0/24", now)); // at its share, never past it
        QVERIFY(registry.Issue(now, "10.0.1.1", "10.0.1.0/24").has_value());
        // Signed in, a code still counts: the next newcomer takes the oldest of three addresses
        // holding one each.
        QVERIFY(registry.SignIn(*third, now));
        QVERIFY(registry.Issue(now, "10.0.0.4", "10.0.0.0/24").has_value());
        QCOMPARE(registry.StateOf(*second, now), CodeState::Unknown);
        QCOMPARE(registry.StateOf(*third, now), CodeState::SignedIn);
        QCOMPARE(registry.StateOf(*fourth, now), CodeState::Issued);
        QVERIFY(registry.GroupAtShare("10.0.0.0/24", now + 299s));
        QVERIFY(!registry.GroupAtShare("10.0.0.0/24", now + 301s));

        // Through the routes, the network is the address's /24.
        ServiceOptions options = Options(pki);
        options.codesPerAddress = 1;
        options.codesPerNetwork = 2;
        CodeRegistry shared(options.codeLifetime, 1, 2);
        AttemptLimiter attempts(options.failedSignInsPerMinute);
        Routes routes(options, shared, attempts);
        const auto page = [&](const char *address) {
            return routes.Answer({ "GET", "/", "127.0.0.1", "", "", address });
        };
        QCOMPARE(page("192.0.2.1").status, 200);
        QCOMPARE(page("192.0.2.2").status, 200);
        QCOMPARE(page("192.0.2.3").status, 200);
        QVERIFY(!shared.OwnerAtShare("192.0.2.1", options.clock()));
        QVERIFY(shared.OwnerAtShare("192.0.2.3", options.clock()));
        QCOMPARE(page("198.51.100.1").status, 200);
    }

    // Ten addresses of one network that take their shares at will do not lock their neighbours
    // out of codes: each page load of a neighbour gets a code, which outlives the attackers'
    // taking theirs again, while the network never holds more than its share.
    void neighbourOfANetworkAtItsShareGetsACode_data()
    {
        QTest::addColumn<QString>("address"); // the network's address keys, %1 from 1 up
        QTest::addColumn<QString>("network");
        QTest::newRow("IPv4, a /24") << u"10.7.7.%1"_qs << u"10.7.7.0/24"_qs;
        QTest::newRow("IPv6, a /48 of /64s") << u"2001:db8:7:%1::/64"_qs << u"2001:db8:7::/48"_qs;
    }

    void neighbourOfANetworkAtItsShareGetsACode()
    {
        QFETCH(QString, address);
        QFETCH(QString, network);
        // The shares of the service's own (1% and 10% of the table), on a smaller scale.
        constexpr std::size_t kShare = 100;
        CodeRegistry registry(300s, kShare, kShare * 10);
        auto now = std::chrono::steady_clock::now();
        const std::string group = network.toStdString();
        const auto key = [&](int n) { return address.arg(n).toStdString(); };
        // Each as many page loads as its share (at its share, an address is refused; below it
        // in a network at its share, it may trade its own codes without end).
        const auto takeShares = [&] {
            for (int n = 1; n <= 10; ++n) {
                for (std::size_t i = 0; i < kShare && registry.Issue(now, key(n), group); ++i) { }
            }
        };
        takeShares();
        QVERIFY(registry.GroupAtShare(group, now));
        std::vector<std::string> neighbours;
        for (int load = 0; load < 29; ++load) {
            now += 10s;
            const std::optional<std::string> code = registry.Issue(now, key(11), group);
            QVERIFY2(code.has_value(), qPrintable(QString::number(load)));
            neighbours.push_back(*code);
            takeShares();
        }
        for (const std::string &code : neighbours)
            QCOMPARE(registry.StateOf(code, now), CodeState::Issued);
        // The network holds its share and no more: one code more for it takes one away.
        QVERIFY(registry.GroupAtShare(group, now));
        const std::size_t held = registry.Size();
        QVERIFY(registry.Issue(now, key(12), group).has_value());
        QCOMPARE(registry.Size(), held);
    }

    void codeExpiresAndSignsInOnce()
    {
        CodeRegistry registry(300s);
        const auto now = std::chrono::steady_clock::now();
        QVERIFY(registry.Register("ab-1234", now));
        QVERIFY(!registry.Register("ab-1234", now));
        QCOMPARE(registry.StateOf("ab-1234", now + 299s), CodeState::Issued);
        QCOMPARE(registry.StateOf("ab-1234", now + 300s), CodeState::Expired);
        QVERIFY(!registry.SignIn("ab-1234", now + 300s));
        QVERIFY(registry.SignIn("ab-1234", now + 10s));
        QVERIFY(!registry.SignIn("ab-1234", now + 11s));
        QCOMPARE(registry.StateOf("ab-1234", now + 11s), CodeState::SignedIn);
        QCOMPARE(registry.StateOf("zz-0000", now), CodeState::Unknown);
    }

    void registryIgnoresLetterCase()
    {
        CodeRegistry registry;
        const auto now = std::chrono::steady_clock::now();
        QVERIFY(registry.Register("Ab-1234", now));
        QVERIFY(!registry.Register("aB-1234", now));
        QCOMPARE(registry.StateOf("AB-1234", now), CodeState::Issued);
        QVERIFY(registry.SignIn("ab-1234", now));
        QCOMPARE(registry.StateOf("Ab-1234", now), CodeState::SignedIn);
        QVERIFY(!registry.Register(std::string(CodeRegistry::kMaxCodeBytes + 1, 'a'), now));
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
