#include <QTest>

#include "support/clientform.h"
#include "support/httpsclient.h"
#include "support/servicefixture.h"
#include "support/testpki.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "server/form.h"
#include "server/routes.h"
#include "server/service.h"
#include "server/verify.h"
#include "signin/signing.h"
#include "signin/transport.h"
#include "support/testing.h"
#include "systools/runner.h"

#include <quorell/buildsettings.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using namespace quorell;
using quorell::test::FormBody;
using quorell::test::FormEncode;
using quorell::test::Local;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "4C4C4544-0042-3510-8052-B4C04F4B4E32";
const std::string kSerial = "S3X9NX0T123456";
const std::string kCrc = "1A2B3C4D";
constexpr auto kCurlTimeout = 20s;

QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

class TestService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    test::TestPki pki;
    const std::string appkey = AppKeyFrom(build::kAppKeyText);
    std::atomic<std::int64_t> clockShiftSeconds { 0 };
    std::unique_ptr<SignInService> service;

    std::string Host() const { return "127.0.0.1:" + std::to_string(service->Port()); }

    std::string FreshCode() { return service->Registry().Issue(service->Now()).value_or(""); }

    SignedRequest Sign(const std::string &code, const std::string &uuid = kUuid,
        const std::string &serial = kSerial, std::chrono::seconds clockShift = 0s,
        const std::string &key = {}) const
    {
        SigningInputs inputs;
        inputs.signincode = code;
        inputs.codeprefix = UpperAscii(code.substr(0, code.find('-')));
        inputs.platformuuid = uuid;
        inputs.diskserial = serial;
        inputs.crc = kCrc;
        inputs.masterpwd = "secret";
        inputs.appkey = key.empty() ? appkey : key;
        return SignRequest(inputs, [clockShift] {
            ClockReading reading = ReadLocalClock();
            reading.utcMilliseconds += std::chrono::milliseconds(clockShift).count();
            return reading;
        });
    }

    // The client's own transport: the real curl, verifying the test CA.
    std::string Post(const SignedRequest &request) const
    {
        return PostRequest(Host(), request, kCurlTimeout);
    }

    test::HttpsReply Fetch(std::string_view request, const SignInService *to = nullptr) const
    {
        return test::FetchOnce(
            (to != nullptr ? to : service.get())->Port(), pki.caCert.toStdString(), request);
    }

    std::string Get(const std::string &path, const std::string &host = {}) const
    {
        const test::HttpsReply reply = Fetch(test::RequestBytes("GET", path, {}, {}, host));
        return reply.ok() && reply.status == 200 ? reply.body : "(failed)";
    }

    test::HttpsReply PostForm(const std::string &body,
        const std::string &contentType = "application/x-www-form-urlencoded") const
    {
        return Fetch(test::RequestBytes(
            "POST", "/enter/index.php", { { "Content-Type", contentType } }, body));
    }

    static ServiceOptions Options(const test::TestPki &pki)
    {
        ServiceOptions options = test::TestServiceOptions(pki);
        options.helpHost = "help.test.example";
        return options;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        pki = test::MakeTestPki(dir.path());
        QVERIFY2(pki.ok(), qPrintable(pki.error));

        // curl must trust the test CA only and reach 127.0.0.1 directly, whatever the machine
        // exports.
        test::TrustOnlyTestCa(pki);

        ServiceOptions options = Options(pki);
        // The cases below send many refused sign-ins from this one address; the limit on them
        // has its own test and service.
        options.failedSignInsPerMinute = 1'000'000;
        options.clock = [this] {
            return std::chrono::system_clock::now()
                + std::chrono::seconds(clockShiftSeconds.load());
        };
        service = std::make_unique<SignInService>(options);
        QVERIFY2(service->Start(), service->Error().c_str());
        QVERIFY(service->Port() > 0);
    }

    void cleanupTestCase() { service.reset(); }

    void init()
    {
        clockShiftSeconds = 0;
        service->SetRequestObserver({});
        service->SetReplyOverride({});
    }

    void parseFormDecodesPairsInOrder_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("decoded"); // name=value per pair, joined by "|"

        QTest::newRow("plus is a space") << QByteArray("a=x+y") << "a=x y";
        QTest::newRow("escapes in either case") << QByteArray("a=%2c%2C%41") << "a=,,A";
        QTest::newRow("escaped plus stays a plus") << QByteArray("a=%2B") << "a=+";
        QTest::newRow("names are decoded too") << QByteArray("d%71rl=1&m+p=2") << "dqrl=1|m p=2";
        QTest::newRow("utf-8 bytes") << QByteArray("a=%C3%A4") << QStringLiteral("a=\u00e4");
        QTest::newRow("value may hold =") << QByteArray("a=b=c") << "a=b=c";
        QTest::newRow("pair without = has an empty value") << QByteArray("a&b=") << "a=|b=";
        QTest::newRow("empty pieces are skipped") << QByteArray("&a=1&&b=2&") << "a=1|b=2";
        QTest::newRow("order kept") << QByteArray("mp=1&dqrl=2&mp=3") << "mp=1|dqrl=2|mp=3";
        QTest::newRow("empty body") << QByteArray() << "";
    }

    void parseFormDecodesPairsInOrder()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, decoded);
        const ParsedForm form = ParseForm(body.toStdString());
        QVERIFY(form.ok);
        QStringList pairs;
        for (const FormField &field : form.fields)
            pairs << Q(field.name + "=" + field.value);
        QCOMPARE(pairs.join(QLatin1Char('|')), decoded);
    }

    void issuedCodesAreReadableUniqueAndRandom()
    {
        CodeRegistry registry;
        const auto now = std::chrono::system_clock::now();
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
    // The routes answer without sockets: a request in, a status, a type, an Allow and a body
    // out.
    void routesAnswerWithoutSockets_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("allow");
        QTest::addColumn<QString>("bodyStart");
        QTest::newRow("product list")
            << u"GET"_qs << u"/apps/"_qs << QString() << 200 << QString() << u"<!DOCTYPE html>"_qs;
        QTest::newRow("unknown path")
            << u"GET"_qs << u"/nope"_qs << QString() << 404 << QString() << u"Not found"_qs;
        QTest::newRow("a page POSTed") << u"POST"_qs << u"/apps/"_qs << QString() << 405
                                       << u"GET, HEAD"_qs << u"Method not allowed"_qs;
        QTest::newRow("the client's endpoint fetched")
            << u"GET"_qs << u"/enter/index.php"_qs << QString() << 405 << u"POST"_qs
            << u"0|Refused: sign-in requests are POSTed"_qs;
        QTest::newRow("status without a code")
            << u"GET"_qs << u"/status"_qs << QString() << 400 << QString() << u"{\"error\""_qs;
        QTest::newRow("status of an unknown code")
            << u"GET"_qs << u"/status?code=zz-1"_qs << QString() << 200 << QString()
            << u"{\"code\""_qs;
        QTest::newRow("sign-in of the wrong type")
            << u"POST"_qs << u"/enter/index.php"_qs << u"text/plain"_qs << 200 << QString()
            << u"2000|Refused: the body must be application/x-www-form-urlencoded"_qs;
        QTest::newRow("sign-in page")
            << u"GET"_qs << u"/"_qs << QString() << 200 << QString() << u"<!DOCTYPE html>"_qs;
    }

    void routesAnswerWithoutSockets()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QString, contentType);
        QFETCH(int, status);
        QFETCH(QString, allow);
        QFETCH(QString, bodyStart);
        ServiceOptions options = Options(pki);
        CodeRegistry registry(options.codeLifetime, 1);
        AttemptLimiter attempts(options.failedSignInsPerMinute);
        Routes routes(options, registry, attempts);
        const std::string m = method.toStdString(), t = target.toStdString(),
                          c = contentType.toStdString();
        const RouteReply reply = routes.Answer({ m, t, "127.0.0.1", c, "", "192.0.2.1" });
        QCOMPARE(reply.status, status);
        QCOMPARE(Q(reply.allow), allow);
        QVERIFY2(Q(reply.body).startsWith(bodyStart), reply.body.c_str());
        // Only a GET of the sign-in page takes a code; its owner then holds its share of one.
        QCOMPARE(registry.OwnerAtShare("192.0.2.1", options.clock()), target == u"/"_qs);
        const RouteReply head = routes.Answer({ "HEAD", "/", "127.0.0.1", "", "", "192.0.2.2" });
        QCOMPARE(head.status, 200);
        QVERIFY(!registry.OwnerAtShare("192.0.2.2", options.clock()));
    }

    void fullTableStillIssuesToANewcomer()
    {
        constexpr std::size_t kShare = CodeRegistry::kMaxCodes / 100;
        CodeRegistry registry(300s, kShare);
        const auto now = std::chrono::system_clock::now();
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
        auto now = std::chrono::system_clock::now();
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
                while (registry.Size() < kFull) {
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

    // A page load costs the same however full the table is: no walk over it, ever.
    void pageLoadCostDoesNotGrowWithTheTable()
    {
        CodeRegistry registry(300s);
        auto now = std::chrono::system_clock::now();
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

    // The addresses of one network share a wider quota, so that a holder of many addresses
    // (an IPv4 /24, an IPv6 /48) cannot take the table alone; a code counts against it until it
    // expires, signed in or not.
    void networkHoldsOnlyItsShareOfCodes()
    {
        CodeRegistry registry(300s, 2, 3);
        const auto now = std::chrono::system_clock::now();
        QVERIFY(registry.Issue(now, "10.0.0.1", "10.0.0.0/24").has_value());
        QVERIFY(registry.Issue(now, "10.0.0.1", "10.0.0.0/24").has_value());
        const std::optional<std::string> third = registry.Issue(now, "10.0.0.2", "10.0.0.0/24");
        QVERIFY(third.has_value());
        QVERIFY(registry.GroupAtShare("10.0.0.0/24", now));
        QVERIFY(!registry.Issue(now, "10.0.0.3", "10.0.0.0/24").has_value());
        QVERIFY(registry.Issue(now, "10.0.1.1", "10.0.1.0/24").has_value());
        QVERIFY(registry.SignIn(*third, now));
        QVERIFY(!registry.Issue(now, "10.0.0.3", "10.0.0.0/24").has_value());
        QVERIFY(!registry.Issue(now + 299s, "10.0.0.4", "10.0.0.0/24").has_value());
        QVERIFY(registry.Issue(now + 301s, "10.0.0.4", "10.0.0.0/24").has_value());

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
        const RouteReply refused = page("192.0.2.3");
        QCOMPARE(refused.status, 429);
        QVERIFY2(
            Q(refused.body).startsWith(u"Your network holds too many"_qs), refused.body.c_str());
        QCOMPARE(page("198.51.100.1").status, 200);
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

    void codeExpiresAndSignsInOnce()
    {
        CodeRegistry registry(300s);
        const auto now = std::chrono::system_clock::now();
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

    void clientRequestSignsInOnceOnly()
    {
        std::mutex mutex;
        std::vector<std::string> bodies;
        service->SetRequestObserver([&](const std::string &body) {
            std::lock_guard lock(mutex);
            bodies.push_back(body);
        });
        const std::string code = "ab-1234";
        QVERIFY(service->RegisterCode(code));

        const std::string first = Post(Sign(code));
        QVERIFY2(
            QRegularExpression(QStringLiteral("^[0-9]+\\|Signed in")).match(Q(first)).hasMatch(),
            first.c_str());
        QCOMPARE(Q(first), QStringLiteral("3000|Signed in. You can return to your browser."));

        const std::string again = Post(Sign(code));
        QCOMPARE(Q(again), QStringLiteral("2000|Refused: code already used"));

        // What reached the server is the client's five pairs in order.
        std::lock_guard lock(mutex);
        QCOMPARE(bodies.size(), std::size_t(2));
        const ParsedForm form = ParseForm(bodies.front());
        QVERIFY(form.ok);
        QStringList names;
        for (const FormField &field : form.fields)
            names << Q(field.name);
        QCOMPARE(names.join(QLatin1Char(',')), QStringLiteral("dqrl,v,ts,crc,mp"));
    }

    void acceptsCodesAndIdentitiesHoldingSeparators_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("serial");

        QTest::newRow("commas in the serial") << "cd-5678" << Q(kUuid) << "S3,X9,,";
        QTest::newRow("commas in the uuid") << "cd-5679"
                                            << "4C4C,4544,2," << Q(kSerial);
        QTest::newRow("empty uuid and serial") << "cd-5680"
                                               << ""
                                               << "";
        QTest::newRow("code holding ,2, and commas") << "x,2,y-1" << Q(kUuid) << Q(kSerial);
        QTest::newRow("code holding & = + % @ and a space")
            << "a&b=c+d%e@f g-1" << Q(kUuid) << Q(kSerial);
        QTest::newRow("non-ASCII code")
            << QStringLiteral("\u00e4\u00f6-12") << Q(kUuid) << Q(kSerial);
        QTest::newRow("code without hyphen") << "nohyphen" << Q(kUuid) << Q(kSerial);
        QTest::newRow("the longest code, UUID and serial a real request holds")
            << Q("ab-" + std::string(CodeRegistry::kMaxCodeBytes - 3, 'x'))
            << Q(std::string(64, 'U')) << Q(std::string(256, 'S'));
        QTest::newRow("serial looking like a digest")
            << "cd-5681" << Q(kUuid) << ",0123456789abcdef0123456789abcdef01234567,";
    }

    void acceptsCodesAndIdentitiesHoldingSeparators()
    {
        QFETCH(QString, code);
        QFETCH(QString, uuid);
        QFETCH(QString, serial);
        QVERIFY(service->RegisterCode(code.toStdString()));
        const std::string reply
            = Post(Sign(code.toStdString(), uuid.toStdString(), serial.toStdString()));
        QCOMPARE(Q(reply), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    void acceptsTimeStampOfEveryZone_data()
    {
        QTest::addColumn<int>("zoneOffsetSeconds");
        QTest::addColumn<int>("clockErrorSeconds");

        QTest::newRow("UTC") << 0 << 0;
        QTest::newRow("UTC-12") << -12 * 3600 << 0;
        QTest::newRow("UTC+14") << 14 * 3600 << 0;
        QTest::newRow("UTC+5:30") << 5 * 3600 + 1800 << 0;
        QTest::newRow("UTC-12, clock four minutes slow") << -12 * 3600 << -240;
        QTest::newRow("UTC+14, clock four minutes fast") << 14 * 3600 << 240;
    }

    void acceptsTimeStampOfEveryZone()
    {
        QFETCH(int, zoneOffsetSeconds);
        QFETCH(int, clockErrorSeconds);
        const std::string code = FreshCode();
        SigningInputs inputs;
        inputs.signincode = code;
        inputs.codeprefix = UpperAscii(code.substr(0, code.find('-')));
        inputs.crc = kCrc;
        inputs.masterpwd = "secret";
        inputs.appkey = appkey;
        const SignedRequest request = SignRequest(inputs, [&] {
            ClockReading reading = ReadLocalClock();
            reading.utcMilliseconds += std::int64_t { clockErrorSeconds } * 1000;
            reading.offsetSeconds = zoneOffsetSeconds;
            return reading;
        });
        QCOMPARE(
            Q(Post(request)), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    void refusesRequestThatDoesNotVerify_data()
    {
        QTest::addColumn<QString>("tamper"); // the part of dqrl changed after signing
        QTest::addColumn<qint64>("signedSecondsAway");
        QTest::addColumn<QString>("otherAppkey");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<qint64>("serverSecondsLater");
        QTest::addColumn<QString>("reason");

        const QString bad = QStringLiteral("Refused: signature does not match");
        const QString unknown = QStringLiteral("Refused: unknown or expired code");
        const QString stale
            = QStringLiteral("Refused: time stamp out of range (check the computer's clock)");
        QTest::newRow("changed UUID") << "uuid" << 0LL << "" << true << 0LL << bad;
        QTest::newRow("changed serial") << "serial" << 0LL << "" << true << 0LL << bad;
        QTest::newRow("changed device digest") << "digest" << 0LL << "" << true << 0LL << bad;
        QTest::newRow("signed with another application key")
            << "" << 0LL << "zzzzzzzzzzzzzzzzz" << true << 0LL << bad;
        QTest::newRow("unknown code") << "" << 0LL << "" << false << 0LL << unknown;
        QTest::newRow("expired code") << "" << 301LL << "" << true << 301LL << unknown;
        QTest::newRow("time stamp two days old") << "" << -172800LL << "" << true << 0LL << stale;
        QTest::newRow("time stamp two days ahead") << "" << 172800LL << "" << true << 0LL << stale;
    }

    void refusesRequestThatDoesNotVerify()
    {
        QFETCH(QString, tamper);
        QFETCH(qint64, signedSecondsAway);
        QFETCH(QString, otherAppkey);
        QFETCH(bool, registered);
        QFETCH(qint64, serverSecondsLater);
        QFETCH(QString, reason);

        const std::string code = registered ? FreshCode() : "qq-0000";
        QVERIFY(!code.empty());
        SignedRequest request = Sign(code, kUuid, kSerial, std::chrono::seconds(signedSecondsAway),
            otherAppkey.toStdString());
        const std::size_t digestAt = code.size() + 3 + kUuid.size() + 1;
        if (tamper == QLatin1String("uuid"))
            request.dqrl[code.size() + 3] ^= 1;
        else if (tamper == QLatin1String("serial"))
            request.dqrl.back() ^= 1;
        else if (tamper == QLatin1String("digest"))
            request.dqrl[digestAt] = request.dqrl[digestAt] == 'a' ? 'b' : 'a';
        clockShiftSeconds = serverSecondsLater;

        const std::string reply = Post(request);
        QCOMPARE(Q(reply), QStringLiteral("2000|") + reason);
    }

    void refusesMalformedBody_data()
    {
        QTest::addColumn<QByteArray>("body"); // {name} stands for the signed field's value
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("reason");

        const QByteArray form = "application/x-www-form-urlencoded";
        const QByteArray good = "dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp={mp}";
        QTest::newRow("missing mp") << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc={crc}") << form
                                    << "Refused: missing field mp";
        QTest::newRow("missing dqrl") << QByteArray("v={v}&ts={ts}&crc={crc}&mp={mp}") << form
                                      << "Refused: missing field dqrl";
        QTest::newRow("empty body") << QByteArray() << form << "Refused: missing field dqrl";
        QTest::newRow("doubled ts")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: field ts given twice";
        QTest::newRow("doubled dqrl at the end")
            << good + "&dqrl={dqrl}" << form << "Refused: field dqrl given twice";
        QTest::newRow("v before dqrl")
            << QByteArray("v={v}&dqrl={dqrl}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: fields out of order (expected dqrl, v, ts, crc, mp)";
        QTest::newRow("mp before crc")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&mp={mp}&crc={crc}") << form
            << "Refused: fields out of order (expected dqrl, v, ts, crc, mp)";
        QTest::newRow("a sixth field") << good + "&x=1" << form << "Refused: unexpected field";
        QTest::newRow("version 1.4") << QByteArray("dqrl={dqrl}&v=1.4&ts={ts}&crc={crc}&mp={mp}")
                                     << form << "Refused: unsupported client version";
        QTest::newRow("version with a trailing space")
            << QByteArray("dqrl={dqrl}&v=1.5+&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: unsupported client version";
        QTest::newRow("crc in lower case")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc=1a2b3c4d&mp={mp}") << form
            << "Refused: malformed crc";
        QTest::newRow("crc of seven digits")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc=1A2B3C4&mp={mp}") << form
            << "Refused: malformed crc";
        QTest::newRow("mp in upper case") << QByteArray(
            "dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp=0123456789ABCDEF0123456789ABCDEF01234567")
                                          << form << "Refused: malformed mp";
        QTest::newRow("mp of 41 digits")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp={mp}0") << form
            << "Refused: malformed mp";
        QTest::newRow("ts with a sign")
            << QByteArray("dqrl={dqrl}&v={v}&ts=%2B{ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed time stamp";
        QTest::newRow("ts empty") << QByteArray("dqrl={dqrl}&v={v}&ts=&crc={crc}&mp={mp}") << form
                                  << "Refused: malformed time stamp";
        QTest::newRow("ts beyond 64 bits")
            << QByteArray("dqrl={dqrl}&v={v}&ts=99999999999999999999999&crc={crc}&mp={mp}") << form
            << "Refused: malformed time stamp";
        QTest::newRow("%G1 in a value")
            << QByteArray("dqrl={dqrl}%G1&v={v}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed form body (malformed percent "
               "escape in pair 1)";
        QTest::newRow("%4 at the end") << good + "%4" << form
                                       << "Refused: malformed form body (malformed percent "
                                          "escape in pair 5)";
        QTest::newRow("trailing %") << good + "%" << form
                                    << "Refused: malformed form body (malformed percent escape "
                                       "in pair 5)";
        QTest::newRow("% in a name")
            << QByteArray("dqrl={dqrl}&v%=1.5&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed form body (malformed percent escape "
               "in pair 2)";
        QTest::newRow("sent as plain text")
            << good << QByteArray("text/plain")
            << "Refused: the body must be application/x-www-form-urlencoded";
    }

    void refusesMalformedBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, reason);

        const std::string code = FreshCode();
        const SignedRequest request = Sign(code);
        std::string text = body.toStdString();
        const std::pair<std::string, std::string> fields[]
            = { { "{dqrl}", request.dqrl }, { "{v}", request.v }, { "{ts}", request.ts },
                  { "{crc}", request.crc }, { "{mp}", request.mp } };
        for (const auto &[placeholder, value] : fields) {
            for (std::size_t at = text.find(placeholder); at != std::string::npos;
                 at = text.find(placeholder))
                text.replace(at, placeholder.size(), FormEncode(value));
        }

        const test::HttpsReply reply = PostForm(text, contentType.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        QCOMPARE(Q(reply.Header("content-type")), QStringLiteral("text/plain; charset=utf-8"));
        QCOMPARE(Q(reply.body), QStringLiteral("2000|") + reason);
        // A refusal never uses up the code.
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::Issued);
    }

    void refusesOversizedBodyAndKeepsServing_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("expectContinue"); // announce the body and wait, as curl does

        QTest::newRow("8 KiB and one byte, sent whole")
            << int(SignInService::kMaxBodyBytes) + 1 << false;
        QTest::newRow("100 KiB, sent whole") << 100 * 1024 << false;
        QTest::newRow("10 MB, announced with Expect: 100-continue") << 10 * 1024 * 1024 << true;
    }

    void refusesOversizedBodyAndKeepsServing()
    {
        QFETCH(int, size);
        QFETCH(bool, expectContinue);
        const std::string body = "dqrl=" + std::string(std::size_t(size) - 5, 'a');
        std::string request = test::RequestBytes("POST", "/enter/index.php",
            { { "Content-Type", "application/x-www-form-urlencoded" } }, body);
        if (expectContinue) {
            const std::size_t headEnd = request.find("\r\n\r\n");
            request = request.substr(0, headEnd) + "\r\nExpect: 100-continue\r\n\r\n";
        }
        const test::HttpsReply reply = Fetch(request);
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 413);
        QCOMPARE(Q(reply.body), QStringLiteral("0|Refused: request too large"));
        QCOMPARE(Q(reply.Header("connection")), QStringLiteral("close"));

        const std::string code = FreshCode();
        QCOMPARE(
            Q(Post(Sign(code))), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    void readsBodyUpToTheLimit()
    {
        const test::HttpsReply reply
            = PostForm("dqrl=" + std::string(SignInService::kMaxBodyBytes - 5, 'a'));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(Q(reply.body), QStringLiteral("2000|Refused: missing field v"));
    }

    void signInPageShowsCodeThatStatusFollows()
    {
        const std::string page = Get("/");
        const QRegularExpressionMatch match = QRegularExpression(
            QStringLiteral("id=\"code\" data-code=\"([a-z]{4}-[0-9]{8})\">\\1<"))
                                                  .match(Q(page));
        QVERIFY2(match.hasMatch(), page.c_str());
        const std::string code = match.captured(1).toStdString();

        const std::string status = "/status?code=" + code;
        QCOMPARE(Q(Get(status)), Q("{\"code\":\"" + code + "\",\"state\":\"issued\"}"));
        QCOMPARE(
            Q(Post(Sign(code))), QStringLiteral("3000|Signed in. You can return to your browser."));
        QCOMPARE(Q(Get(status)), Q("{\"code\":\"" + code + "\",\"state\":\"signed-in\"}"));
        QCOMPARE(Q(Get("/status?code=%3Cb%3E")),
            QStringLiteral("{\"code\":\"\\u003cb\\u003e\",\"state\":\"unknown\"}"));
    }

    void helpHostServesPasswordHelp()
    {
        const QString help = Q(Get("/", "help.test.example"));
        QVERIFY2(help.contains(QStringLiteral("id=\"passwd\"")), qPrintable(help));
        QVERIFY(help.contains(QStringLiteral("ovx-qrl.pwd")));
        QVERIFY(Q(Get("/", "HELP.test.example:" + std::to_string(service->Port())))
                    .contains(QStringLiteral("id=\"passwd\"")));
        QVERIFY(!Q(Get("/")).contains(QStringLiteral("id=\"passwd\"")));
    }

    void productListIsServed()
    {
        const QString page = Q(Get("/apps/"));
        QVERIFY2(page.contains(QStringLiteral("<li>")), qPrintable(page));
    }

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

    void clientRefusesCertificateTheCaDidNotSign()
    {
        ServiceOptions options = Options(pki);
        options.certFile = pki.rogueCert.toStdString();
        options.keyFile = pki.rogueKey.toStdString();
        SignInService rogue(options);
        QVERIFY2(rogue.Start(), rogue.Error().c_str());
        QVERIFY(rogue.RegisterCode("ab-1234"));
        const std::string host = "127.0.0.1:" + std::to_string(rogue.Port());
        QCOMPARE(Q(PostRequest(host, Sign("ab-1234"), kCurlTimeout)), QString());
    }

    void startFailsWithKeyThatDoesNotFit()
    {
        ServiceOptions options = Options(pki);
        options.keyFile = pki.rogueKey.toStdString();
        SignInService mismatched(options);
        QVERIFY(!mismatched.Start());
        QVERIFY(!mismatched.Error().empty());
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
        const std::string path = Local(dir.filePath(which + u"-"_qs + what));
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        QCOMPARE(
            what == u"fifo"_qs ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        ServiceOptions options = Options(pki);
        (which == u"cert"_qs ? options.certFile : options.keyFile) = path;
        QElapsedTimer elapsed;
        elapsed.start();
        SignInService refused(options);
        QVERIFY(!refused.Start());
        QVERIFY2(Q(refused.Error()).endsWith(Q(path) + u" is not a regular file"_qs),
            refused.Error().c_str());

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

    void secondServiceOnTheSamePortFailsToStart()
    {
        ServiceOptions options = Options(pki);
        options.port = service->Port();
        SignInService second(options);
        QVERIFY(!second.Start());
        QVERIFY2(QString::fromStdString(second.Error()).contains(u"Address already in use"_qs),
            second.Error().c_str());
        QCOMPARE(second.Port(), 0);
        QVERIFY(Get("/apps/") != "(failed)");
    }

    void registryIgnoresLetterCase()
    {
        CodeRegistry registry;
        const auto now = std::chrono::system_clock::now();
        QVERIFY(registry.Register("Ab-1234", now));
        QVERIFY(!registry.Register("aB-1234", now));
        QCOMPARE(registry.StateOf("AB-1234", now), CodeState::Issued);
        QVERIFY(registry.SignIn("ab-1234", now));
        QCOMPARE(registry.StateOf("Ab-1234", now), CodeState::SignedIn);
        QVERIFY(!registry.Register(std::string(CodeRegistry::kMaxCodeBytes + 1, 'a'), now));
    }

    void codesMatchWhateverTheCase_data()
    {
        QTest::addColumn<bool>("allUpper"); // else only the first letter

        QTest::newRow("typed in upper case") << true;
        QTest::newRow("first letter in upper case") << false;
    }

    void codesMatchWhateverTheCase()
    {
        QFETCH(bool, allUpper);
        const std::string code = FreshCode();
        const std::string typed
            = allUpper ? UpperAscii(code) : UpperAscii(code.substr(0, 1)) + code.substr(1);
        QCOMPARE(Q(Get("/status?code=" + typed)),
            Q("{\"code\":\"" + typed + "\",\"state\":\"issued\"}"));
        QCOMPARE(Q(Post(Sign(typed))),
            QStringLiteral("3000|Signed in. You can return to your browser."));
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::SignedIn);
    }

    void refusesDqrlLongerThanARealOne_data()
    {
        QTest::addColumn<bool>("digestShaped"); // else one byte over the bound

        QTest::newRow("one byte longer than the longest real one") << false;
        QTest::newRow("2 KiB of digest-shaped pieces") << true;
    }

    void refusesDqrlLongerThanARealOne()
    {
        QFETCH(bool, digestShaped);
        const std::string code = FreshCode();
        const std::size_t around = code.size() + 3 + kUuid.size() + 1 + 40 + 1;
        std::string serial(kMaxDqrlBytes + 1 - around, 'S');
        if (digestShaped) {
            serial.clear();
            while (serial.size() < 2048 - around)
                serial += ",0123456789abcdef0123456789abcdef01234567";
        }
        const SignedRequest request = Sign(code, kUuid, serial);
        QVERIFY(request.dqrl.size() > kMaxDqrlBytes);
        QCOMPARE(Q(Post(request)),
            QStringLiteral("2000|Refused: malformed dqrl (longer than 512 bytes)"));
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::Issued);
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

    void oneAddressHoldsOnlyItsShareOfCodes()
    {
        ServiceOptions options = Options(pki);
        options.codesPerAddress = 3;
        SignInService shared(options);
        QVERIFY2(shared.Start(), shared.Error().c_str());
        const std::string page = test::RequestBytes("GET", "/");
        // HEAD issues no code: it tells the page's headers and size only.
        const test::HttpsReply head = Fetch(test::RequestBytes("HEAD", "/"), &shared);
        QCOMPARE(head.status, 200);
        for (int i = 0; i < 3; ++i) {
            const test::HttpsReply got = Fetch(page, &shared);
            QCOMPARE(got.status, 200);
            QCOMPARE(Q(head.Header("content-length")), QString::number(got.body.size()));
        }
        QCOMPARE(Fetch(test::RequestBytes("HEAD", "/"), &shared).status, 200);
        const test::HttpsReply refused = Fetch(page, &shared);
        QCOMPARE(refused.status, 429);
        QVERIFY2(Q(refused.body).contains(u"too many sign-in codes"_qs), refused.body.c_str());

        test::HttpsConnection other(shared.Port(), pki.caCert.toStdString(), 20s, "127.0.0.2");
        QVERIFY2(other.Connect(), other.Error().c_str());
        QCOMPARE(other.Exchange(page).status, 200);
    }

    void requestHeadIsBounded_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");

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
        QTest::newRow("a head just under 16 KiB") << withFields(2, QByteArray(16000, 'v')) << 200;
        QTest::newRow("a head over 16 KiB") << withFields(2, QByteArray(16 * 1024, 'v')) << 431;
        QTest::newRow("4000 empty header fields") << withFields(4000, "") << 431;
        QTest::newRow("two equal Content-Length fields")
            << post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\ndqrl=" << 400;
        QTest::newRow("two different Content-Length fields")
            << post + "Content-Length: 5\r\nContent-Length: 4\r\n\r\ndqrl=" << 400;
        QTest::newRow("a Content-Length list") << post + "Content-Length: 5, 5\r\n\r\ndqrl=" << 400;
        QTest::newRow("one Content-Length") << post + "Content-Length: 5\r\n\r\ndqrl=" << 200;
        // Anything but exactly "chunked" could make a proxy in front and the service disagree
        // on where the request ends: refused, and the connection closed.
        const QByteArray chunked = "5\r\ndqrl=\r\n0\r\n\r\n";
        QTest::newRow("Transfer-Encoding: chunked")
            << post + "Transfer-Encoding: chunked\r\n\r\n" + chunked << 200;
        QTest::newRow("Transfer-Encoding: Chunked, any case")
            << post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked << 200;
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
        QCOMPARE(connection.Leftover(), std::size_t(0));
        QVERIFY2(connection.ClosedByServer(5s), "more came after the reply");
    }

    void statusJsonIsValidUtf8WhateverTheCode_data()
    {
        QTest::addColumn<QByteArray>("query"); // as the address bar sends it
        QTest::addColumn<QString>("code"); // as the JSON gives it back
        QTest::newRow("bytes that are no UTF-8") << QByteArray("%FF%FE") << u"\ufffd\ufffd"_qs;
        QTest::newRow("a letter in two bytes") << QByteArray("%C3%A9-1") << u"\u00e9-1"_qs;
        QTest::newRow("a lone surrogate") << QByteArray("%ED%A0%80") << u"\ufffd\ufffd\ufffd"_qs;
        QTest::newRow("past U+10FFFF")
            << QByteArray("%F4%90%80%80") << u"\ufffd\ufffd\ufffd\ufffd"_qs;
        QTest::newRow("an overlong slash") << QByteArray("%C0%AF") << u"\ufffd\ufffd"_qs;
        QTest::newRow("a sequence cut short") << QByteArray("%E2%82") << u"\ufffd\ufffd"_qs;
        QTest::newRow("four bytes") << QByteArray("%F0%9F%98%80") << u"\U0001F600"_qs;
    }

    void statusJsonIsValidUtf8WhateverTheCode()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, code);
        const test::HttpsReply reply
            = Fetch(test::RequestBytes("GET", "/status?code=" + query.toStdString(), {}, {}));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        const QByteArray body = QByteArray::fromStdString(reply.body);
        QVERIFY2(QString::fromUtf8(body).toUtf8() == body, body.constData()); // valid UTF-8
        const QJsonDocument json = QJsonDocument::fromJson(body);
        QVERIFY2(json.isObject(), body.constData());
        QCOMPARE(json.object().value(u"code"_qs).toString(), code);
        QCOMPARE(json.object().value(u"state"_qs).toString(), u"unknown"_qs);
    }

    void requestHeadIsBounded()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const test::HttpsReply reply = Fetch(request.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, status);
        if (status != 200)
            QCOMPARE(Q(reply.Header("connection")), QStringLiteral("close"));
        QVERIFY(Get("/apps/") != "(failed)");
    }

    void rangeIsIgnored()
    {
        std::string ranges = "bytes=0-";
        while (ranges.size() < 8000)
            ranges += ",0-";
        const std::string page = Get("/apps/");
        const test::HttpsReply reply
            = Fetch(test::RequestBytes("GET", "/apps/", { { "Range", ranges } }));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        QCOMPARE(Q(reply.body), Q(page));
        QCOMPARE(Q(reply.Header("content-range")), QString());
    }

    void slowOrIdleConnectionsAreClosed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("logged"); // what the connection log says of it

        QTest::newRow("head sent a line every 300 ms")
            << u"dribble"_qs << u"127.0.0.1: read the request head: "_qs;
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
        std::mutex logMutex;
        QStringList log;
        options.connectionLog = [&](const std::string &line) {
            const std::lock_guard lock(logMutex);
            log << Q(line);
        };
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
        const std::lock_guard lock(logMutex);
        QVERIFY2(std::any_of(log.begin(), log.end(),
                     [&](const QString &line) { return line.startsWith(logged); }),
            qPrintable(log.join(u'\n')));
    }

    void connectionsPerAddressAreBounded()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 4;
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        std::vector<std::unique_ptr<test::HttpsConnection>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(
                std::make_unique<test::HttpsConnection>(bounded.Port(), ca, 5s, "127.0.0.2"));
            QVERIFY2(held.back()->Connect(), held.back()->Error().c_str());
        }
        test::HttpsConnection fifth(bounded.Port(), ca, 5s, "127.0.0.2");
        QVERIFY(!fifth.Connect());

        test::HttpsConnection elsewhere(bounded.Port(), ca, 5s, "127.0.0.3");
        QVERIFY2(elsewhere.Connect(), elsewhere.Error().c_str());
        QCOMPARE(elsewhere.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);

        // A closed connection gives its place back.
        held.pop_back();
        bool admitted = false;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!admitted && elapsed.elapsed() < 3000) {
            test::HttpsConnection again(bounded.Port(), ca, 5s, "127.0.0.2");
            admitted = again.Connect();
            if (!admitted)
                QThread::msleep(50);
        }
        QVERIFY(admitted);
    }

    // Addresses that hold every slot with connections that send no request do not lock a
    // newcomer out: the one that has waited longest without a whole request head is closed to
    // make room, never one that has been served and is kept open.
    void fullConnectionTableMakesRoomForANewcomer()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 4;
        options.maxConnections = 8;
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        test::HttpsConnection served(bounded.Port(), ca, 5s, "127.0.0.2");
        QVERIFY2(served.Connect(), served.Error().c_str());
        QCOMPARE(served.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        // One sends its TLS greeting but never a request; the rest send nothing.
        test::HttpsConnection handshaken(bounded.Port(), ca, 5s, "127.0.0.2");
        QVERIFY2(handshaken.Connect(), handshaken.Error().c_str());
        std::vector<std::unique_ptr<test::HttpsConnection>> silent;
        for (const char *address :
            { "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3" }) {
            QThread::msleep(20); // accepted in this order
            silent.push_back(
                std::make_unique<test::HttpsConnection>(bounded.Port(), ca, 5s, address));
            QVERIFY2(silent.back()->ConnectTcp(), silent.back()->Error().c_str());
        }
        QElapsedTimer elapsed;
        elapsed.start();
        test::HttpsConnection newcomer(bounded.Port(), ca, 5s, "127.0.0.4");
        QVERIFY2(newcomer.Connect(), newcomer.Error().c_str());
        QCOMPARE(newcomer.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(handshaken.ClosedByServer(2s));
        // The connection that was served keeps its place and is served again.
        QCOMPARE(served.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
    }

    // Every place held by connections that were served and are kept open with a request now
    // and then: a newcomer still gets in, in place of the connection idle longest of the
    // address that holds the most; one in the middle of a request is never cut.
    void keptOpenFloodMakesRoomForANewcomer()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 5;
        options.maxConnections = 8;
        std::mutex logMutex;
        QStringList log;
        options.connectionLog = [&](const std::string &line) {
            const std::lock_guard lock(logMutex);
            log << Q(line);
        };
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        // Five from one address, three from another, each served once; the one of the
        // heavier address served first is idle longest.
        std::vector<std::unique_ptr<test::HttpsConnection>> held;
        for (const char *address : { "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                 "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2" }) {
            held.push_back(
                std::make_unique<test::HttpsConnection>(bounded.Port(), ca, 5s, address));
            QVERIFY2(held.back()->Connect(), held.back()->Error().c_str());
            QCOMPARE(held.back()->Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
            QThread::msleep(20);
        }
        // One is in the middle of a request: its head has begun.
        test::HttpsConnection &midRequest = *held[6];
        QVERIFY(midRequest.Send("GET /apps/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        QThread::msleep(50);

        test::HttpsConnection newcomer(bounded.Port(), ca, 5s, "127.0.0.4");
        QVERIFY2(newcomer.Connect(), newcomer.Error().c_str());
        QCOMPARE(newcomer.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        // The first of the heavier address went; the lighter address's are served on.
        QVERIFY(held[0]->ClosedByServer(2s));
        for (const std::size_t i : { 1U, 2U, 3U, 4U })
            QCOMPARE(held[i]->Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        // The request under way finishes and is answered.
        QVERIFY(midRequest.Send("\r\n"));
        QCOMPARE(midRequest.Read().status, 200);
        bounded.Stop();
        const std::lock_guard lock(logMutex);
        QVERIFY2(log.contains(
                     u"127.0.0.2: closed to make room for a newcomer (idle between requests)"_qs),
            qPrintable(log.join(u'\n')));
    }

    void tlsPolicyAdmitsOnlyModernSuites_data()
    {
        QTest::addColumn<int>("maxVersion");
        QTest::addColumn<QString>("ciphers"); // what a TLS 1.2 client offers, in its order
        QTest::addColumn<QString>("negotiated"); // protocol and suite, or empty when refused

        QTest::newRow("TLS 1.3") << TLS1_3_VERSION << u"DEFAULT"_qs << u"TLSv1.3"_qs;
        QTest::newRow("TLS 1.2, ChaCha20 offered first: the server's order wins")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"_qs
            << u"TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"_qs;
        QTest::newRow("TLS 1.2, ChaCha20 only")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-CHACHA20-POLY1305"_qs
            << u"TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"_qs;
        QTest::newRow("TLS 1.2, CBC suites only")
            << TLS1_2_VERSION << u"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"_qs
            << QString();
        QTest::newRow("TLS 1.2, no forward secrecy")
            << TLS1_2_VERSION << u"AES128-GCM-SHA256:AES256-GCM-SHA384"_qs << QString();
        QTest::newRow("TLS 1.1") << TLS1_1_VERSION << u"DEFAULT:@SECLEVEL=0"_qs << QString();
    }

    void tlsPolicyAdmitsOnlyModernSuites()
    {
        QFETCH(int, maxVersion);
        QFETCH(QString, ciphers);
        QFETCH(QString, negotiated);
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString(), 5s);
        SSL_CTX *tls = connection.TlsContext();
        QVERIFY(SSL_CTX_set_min_proto_version(tls, 0) == 1);
        QVERIFY(SSL_CTX_set_max_proto_version(tls, maxVersion) == 1);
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

    void everyAnswerCarriesSecurityHeaders_data()
    {
        QTest::addColumn<QByteArray>("request");

        QTest::newRow("sign-in page") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTest::newRow("help page")
            << QByteArray("GET / HTTP/1.1\r\nHost: help.test.example\r\n\r\n");
        QTest::newRow("script") << QByteArray("GET /signin.js HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("style") << QByteArray("GET /quorell.css HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("status") << QByteArray("GET /status?code=x HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("product list") << QByteArray("GET /apps/ HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("sign-in reply")
            << QByteArray("POST /enter/index.php HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("not found") << QByteArray("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("refused head")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\n");
    }

    void everyAnswerCarriesSecurityHeaders()
    {
        QFETCH(QByteArray, request);
        const test::HttpsReply reply = Fetch(request.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(Q(reply.Header("strict-transport-security")), QStringLiteral("max-age=31536000"));
        QCOMPARE(Q(reply.Header("x-content-type-options")), QStringLiteral("nosniff"));
        QCOMPARE(Q(reply.Header("cache-control")), QStringLiteral("no-store"));
        const QStringList policy
            = Q(reply.Header("content-security-policy")).split(QStringLiteral("; "));
        for (const QString &directive : { u"default-src 'none'"_qs, u"script-src 'self'"_qs,
                 u"connect-src 'self'"_qs, u"frame-ancestors 'none'"_qs })
            QVERIFY2(policy.contains(directive), qPrintable(policy.join(u" | "_qs)));
        QVERIFY(!policy.join(u" "_qs).contains(u"unsafe"_qs));
    }

    void pageLoadsOnlyItsOwnScript()
    {
        const QString page = Q(Get("/"));
        QCOMPARE(page.count(u"<script"_qs), 1);
        QVERIFY(page.contains(u"<script src=\"/signin.js\"></script>"_qs));
        QVERIFY(!page.contains(u"<style"_qs));
        QVERIFY(!page.contains(u" style="_qs));
        const test::HttpsReply script = Fetch(test::RequestBytes("GET", "/signin.js"));
        QCOMPARE(Q(script.Header("content-type")), QStringLiteral("text/javascript"));
        QVERIFY(Q(script.body).contains(u"/status?code="_qs));
    }

    void keptOpenRequestsAreAnsweredWithoutDelay()
    {
        // Delayed acknowledgements against a reply held back for them stall each request about
        // 40 ms; answered at once, a request on a kept-open connection takes a millisecond or two.
        test::HttpsConnection connection(service->Port(), pki.caCert.toStdString());
        QVERIFY2(connection.Connect(), connection.Error().c_str());
        std::vector<qint64> times;
        for (int i = 0; i < 40; ++i) {
            QElapsedTimer elapsed;
            elapsed.start();
            const test::HttpsReply reply
                = connection.Exchange(test::RequestBytes("GET", "/status?code=ab-1"));
            times.push_back(elapsed.nsecsElapsed());
            QVERIFY2(reply.ok() && reply.status == 200, reply.error.c_str());
        }
        std::sort(times.begin(), times.end());
        QVERIFY2(times[times.size() / 2] < 20'000'000, qPrintable(QString::number(times[20])));
    }
};

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
