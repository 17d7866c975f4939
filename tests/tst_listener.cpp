#include <QTest>

#include "server/connections.h"
#include "support/serviceload.h"
#include "support/servicetest.h"

#include <QScopeGuard>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

namespace {

// A connection of the table's own tests: it goes when it is asked to, and says so.
class Placed final : public Occupant {
public:
    explicit Placed(std::unique_ptr<Seat> seat)
        : seat_(std::move(seat))
    {
    }
    void Evict() override
    {
        evicted = true;
        seat_.reset();
    }
    void StopSoon() override { seat_.reset(); }
    bool evicted = false;

private:
    std::unique_ptr<Seat> seat_;
};

// A connection as its session would report it: its address, its phase and, for a body, how much
// of it has come.
struct Held {
    QString address;
    ConnectionPhase phase;
    int bodyRead = 0;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Held>)

// Listening, and the table of connections: the bounds per address and in all, and the room made
// for a newcomer when the table is full.
class TestListener : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    // Which connection a full table closes for a newcomer, seen from the table alone: the one
    // that reads nothing first; then the network holding the most gives one up, from its
    // address holding the most, by phase and the oldest first; never a body coming at a fair
    // rate, and a newcomer comes in even when nothing may go.
    void fullTableChoosesWhoGoes_data()
    {
        QTest::addColumn<std::vector<Held>>("held"); // in the order admitted
        QTest::addColumn<bool>("late"); // the newcomer comes past the bodies' first second
        QTest::addColumn<int>("evicted"); // which of them goes; -1 for none

        using P = ConnectionPhase;
        QTest::newRow("the network holding the most, though each address holds one")
            << std::vector<Held> { { u"127.0.0.2"_qs, P::Idle }, { u"10.1.1.1"_qs, P::Idle },
                   { u"10.1.1.2"_qs, P::Idle }, { u"10.1.1.3"_qs, P::Idle } }
            << false << 1;
        QTest::newRow("in that network, the address holding the most")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Idle }, { u"10.1.1.2"_qs, P::Idle },
                   { u"10.1.1.2"_qs, P::Idle }, { u"127.0.0.2"_qs, P::Idle } }
            << false << 1;
        QTest::newRow("among networks holding as many, the one holding the oldest")
            << std::vector<Held> { { u"10.1.2.1"_qs, P::Idle }, { u"10.1.2.2"_qs, P::Idle },
                   { u"10.1.1.1"_qs, P::Idle }, { u"10.1.1.1"_qs, P::Idle } }
            << false << 0;
        QTest::newRow("one whose reply waits on a client that reads nothing, first")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Idle }, { u"10.1.1.1"_qs, P::Idle },
                   { u"10.1.1.1"_qs, P::Idle }, { u"127.0.0.2"_qs, P::Unread } }
            << false << 3;
        QTest::newRow("one answered and closing, first")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Silent }, { u"10.1.1.1"_qs, P::Silent },
                   { u"127.0.0.2"_qs, P::Leaving } }
            << false << 2;
        QTest::newRow("nothing sent before no request yet before a request begun")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Head }, { u"10.1.1.1"_qs, P::Idle },
                   { u"10.1.1.1"_qs, P::Silent }, { u"10.1.1.1"_qs, P::Handshaking } }
            << false << 2;
        QTest::newRow("the oldest first among as many in one phase")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Idle }, { u"10.1.1.1"_qs, P::Idle } }
            << false << 0;
        QTest::newRow("a reply being made, last")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Answering }, { u"10.1.1.1"_qs, P::Head } }
            << false << 1;
        QTest::newRow("bodies coming at a fair rate: none goes, the newcomer comes in")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Body, 8000 },
                   { u"10.1.1.1"_qs, P::Body, 4000 } }
            << false << -1;
        QTest::newRow("a body slower than a fair rate goes before a reply being made")
            << std::vector<Held> { { u"10.1.1.1"_qs, P::Answering },
                   { u"10.1.1.1"_qs, P::Body, 8000 }, { u"10.1.1.1"_qs, P::Body, 10 } }
            << true << 2;
    }

    void fullTableChoosesWhoGoes()
    {
        QFETCH(std::vector<Held>, held);
        QFETCH(bool, late);
        QFETCH(int, evicted);
        test::LogLines log;
        const auto table = std::make_shared<ConnectionTable>(32, held.size(), log.Sink());
        std::vector<std::shared_ptr<Placed>> placed;
        const auto admit = [&](const QString &address) -> Seat * {
            ConnectionTable::Admission why {};
            std::unique_ptr<Seat> seat = table->Admit(address.toStdString(), why);
            if (seat == nullptr)
                return nullptr;
            Seat *at = seat.get();
            placed.push_back(std::make_shared<Placed>(std::move(seat)));
            return table->Occupy(*at, placed.back()) ? at : nullptr;
        };
        for (const Held &one : held) {
            Seat *seat = admit(one.address);
            QVERIFY(seat != nullptr);
            seat->Report(one.phase, one.phase == ConnectionPhase::Idle);
            if (one.phase == ConnectionPhase::Body)
                seat->ReportBody(std::size_t(one.bodyRead));
            QThread::msleep(2); // admitted, and in their phases, in this order
        }
        if (late)
            QThread::msleep(1200);
        QVERIFY2(admit(u"127.0.0.9"_qs) != nullptr, "the newcomer was refused");
        for (std::size_t i = 0; i < held.size(); ++i)
            QVERIFY2(
                placed[i]->evicted == (int(i) == evicted), qPrintable(log.Lines().join(u'\n')));
        for (const auto &occupant : placed)
            occupant->StopSoon();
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

    // A connection reset before the listener has read its address has failed: it is logged so,
    // never as a refusal. The one serving thread, which also accepts, is held in the log while
    // the connections are made and reset, so that each is reset before it is accepted.
    void connectionResetBeforeItsAddressIsReadIsLoggedSo()
    {
        ServiceOptions options = Options(pki);
        options.threads = 1;
        std::mutex logMutex;
        std::condition_variable released;
        bool holding = true;
        QStringList log;
        options.connectionLog = [&](const std::string &line) {
            std::unique_lock lock(logMutex);
            log << Q(line);
            if (line.find("handshake") != std::string::npos)
                released.wait(lock, [&] { return !holding; });
        };
        SignInService held(options);
        QVERIFY2(held.Start(), held.Error().c_str());
        const auto release = [&] {
            {
                const std::lock_guard lock(logMutex);
                holding = false;
            }
            released.notify_all();
        };
        // However the case ends, the serving thread goes on before the service stops.
        const auto releaseAtLast = qScopeGuard(release);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(held.Port()));
        server.sin_addr.s_addr = htonl(0x7f000001u);
        const auto connected = [&server] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0
                && ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        // Bytes that are no TLS: the handshake fails, and says so in the log.
        const int garbage = connected();
        QVERIFY(garbage >= 0);
        const char bytes[] = "not a TLS record\r\n\r\n";
        QCOMPARE(::send(garbage, bytes, sizeof bytes, MSG_NOSIGNAL), ssize_t(sizeof bytes));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::lock_guard lock(logMutex);
                return !log.isEmpty();
            }(),
            10000);
        for (int i = 0; i < 3; ++i) {
            const int fd = connected();
            QVERIFY(fd >= 0);
            const linger reset { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        release();
        const QString failed = u"an address unknown: read its address: "_qs;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::lock_guard lock(logMutex);
                return log.filter(failed).size() == 3;
            }(),
            10000);
        ::close(garbage);
        QVERIFY(Get("/apps/") != "(failed)");
        held.Stop();
        const std::lock_guard lock(logMutex);
        QVERIFY2(log.filter(u"refused"_qs).isEmpty(), qPrintable(log.join(u'\n')));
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
    // newcomer out: of the addresses holding the most, the connection that has sent nothing for
    // longest is closed to make room; one that made its TLS handshake comes after it, and one
    // that has been served and is kept open keeps its place.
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
        QVERIFY(silent.front()->ClosedByServer(2s));
        QCOMPARE(handshaken.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        // The connection that was served keeps its place and is served again.
        QCOMPARE(served.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
    }

    // Every place held by connections that were served and are kept open with a request now
    // and then: a newcomer still gets in, in place of the connection idle longest of the
    // address that holds the most; one in the middle of a request comes after every idle one.
    void keptOpenFloodMakesRoomForANewcomer()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 5;
        options.maxConnections = 8;
        test::LogLines log;
        options.connectionLog = log.Sink();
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
        QVERIFY2(log.Lines().contains(
                     u"127.0.0.2: closed to make room for a newcomer (idle between requests)"_qs),
            qPrintable(log.Lines().join(u'\n')));
    }

    // A connection that reads none of its replies is the one to go, before any of a network that
    // holds more; its reply is cut, and the rest are served on.
    void connectionThatReadsNoneOfItsRepliesGoesFirst()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 8;
        options.maxConnections = 8;
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        std::vector<std::unique_ptr<test::HttpsConnection>> held;
        for (int i = 0; i < 7; ++i) {
            held.push_back(
                std::make_unique<test::HttpsConnection>(bounded.Port(), ca, 5s, "127.0.0.2"));
            QVERIFY2(held.back()->Connect(), held.back()->Error().c_str());
            QCOMPARE(held.back()->Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        }
        const test::HeldConnections unread(
            bounded.Port(), test::HeldConnections::Kind::Unread, 1, 1);
        QVERIFY(unread.WaitEstablished(10s));
        // Once the service stops taking its requests (a second without a batch taken), its reply
        // waits on the client.
        long written = -1;
        for (int second = 0; second < 30 && (written <= 0 || written != unread.Written());
             ++second) {
            written = unread.Written();
            QThread::msleep(1000);
        }
        QVERIFY2(written > 0 && written == unread.Written(), "the service took every request");

        test::HttpsConnection newcomer(bounded.Port(), ca, 5s, "127.0.0.4");
        QVERIFY2(newcomer.Connect(), newcomer.Error().c_str());
        QCOMPARE(newcomer.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        for (const auto &connection : held)
            QCOMPARE(connection->Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        bounded.Stop();
        QVERIFY2(log.Lines().filter(u"closed to make room"_qs)
                == QStringList { u"127.19.0.1: closed to make room for a newcomer (not reading "
                                 u"its replies)"_qs },
            qPrintable(log.Lines().join(u'\n')));
    }

    // A request whose body comes at a fair rate, in two parts a moment apart as across a slow
    // link, is never closed for room: a newcomer comes in beside two of them filling the table,
    // and both are answered. The first part holds 4 KiB of the body, which stays fair for some
    // seconds, however long the newcomer takes.
    void bodyComingAtAFairRateIsNeverClosedForRoom()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 2;
        options.maxConnections = 2;
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        std::vector<std::unique_ptr<test::HttpsConnection>> uploads;
        std::vector<std::string> rests;
        for (int i = 0; i < 2; ++i) {
            const std::string request = test::RequestBytes("POST", "/enter/index.php",
                { { "Content-Type", "application/x-www-form-urlencoded" } },
                "dqrl=" + std::string(6000, 'a'));
            const std::size_t half = request.find("\r\n\r\n") + 4 + 4096;
            uploads.push_back(
                std::make_unique<test::HttpsConnection>(bounded.Port(), ca, 5s, "127.0.0.2"));
            QVERIFY2(uploads.back()->Connect(), uploads.back()->Error().c_str());
            QVERIFY(uploads.back()->Send(request.substr(0, half)));
            rests.push_back(request.substr(half));
        }
        test::HttpsConnection newcomer(bounded.Port(), ca, 5s, "127.0.0.4");
        QVERIFY2(newcomer.Connect(), newcomer.Error().c_str());
        QCOMPARE(newcomer.Exchange(test::RequestBytes("GET", "/apps/")).status, 200);
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            QVERIFY(uploads[i]->Send(rests[i]));
            QCOMPARE(Q(uploads[i]->Read().body), QStringLiteral("2000|Refused: missing field v"));
        }
        bounded.Stop();
        QVERIFY2(log.Lines().filter(u"closed to make room"_qs).isEmpty(),
            qPrintable(log.Lines().join(u'\n')));
    }

    // Connections that are always in the middle of a request (a body a byte at a time, the next
    // request begun before the reply to the last is read) fill the table: newcomers still get
    // in, in place of a connection of an address that holds the most, its slowest request cut.
    void slowRequestsFillingTheTableDoNotLockNewcomersOut_data()
    {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<int>("each");
        QTest::newRow("8 addresses of 4 connections, the whole table") << 8 << 4;
        QTest::newRow("one address holding the whole table") << 1 << 32;
    }

    void slowRequestsFillingTheTableDoNotLockNewcomersOut()
    {
        QFETCH(int, addresses);
        QFETCH(int, each);
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = std::size_t(each);
        options.maxConnections = 32;
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const test::HeldConnections slow(
            bounded.Port(), test::HeldConnections::Kind::SlowBodies, addresses, each, 200ms);
        QVERIFY(slow.WaitEstablished(10s));
        QThread::msleep(500); // each served once, and in its first slow request
        const test::NewcomerResult visits = test::VisitNewcomers(
            bounded.Port(), pki.caCert.toStdString(), "/apps/", "127.0.0.3", 10, 100ms);
        qInfo("%d of %d newcomers served beside %d slow connections", visits.served, visits.tried,
            slow.Open());
        QVERIFY2(visits.served == visits.tried, visits.firstFailure.c_str());
    }

    // A kept-open flood holding the table while plain TCP connections churn (each closed one
    // opens again at once): a newcomer is never the one closed during its own handshake, since
    // the networks and addresses holding the most give up their places first.
    void keptOpenFloodAndChurnDoNotCloseNewcomersInTheirHandshake()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 8;
        options.maxConnections = 64;
        test::LogLines log;
        options.connectionLog = log.Sink();
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const test::HeldConnections flood(
            bounded.Port(), test::HeldConnections::Kind::KeptOpen, 8, 8, 1000ms);
        QVERIFY(flood.WaitEstablished(10s));
        const test::HeldConnections churn(bounded.Port(), test::HeldConnections::Kind::Churn, 4, 8);
        QThread::msleep(300);
        const test::NewcomerResult visits = test::VisitNewcomers(
            bounded.Port(), pki.caCert.toStdString(), "/apps/", "127.0.0.3", 20, 100ms);
        // Connections came and went meanwhile: the churn's, and the flood's in whose places
        // they came, each made again once the service had closed it.
        const long again = churn.Connects() - 4 * 8 + flood.Connects() - 8 * 8;
        qInfo("%d of %d newcomers served; the churn connected %ld times, the flood %ld; %ld made "
              "again",
            visits.served, visits.tried, churn.Connects(), flood.Connects(), again);
        QVERIFY2(again > 100, qPrintable(QString::number(again)));
        QVERIFY2(visits.served == visits.tried,
            qPrintable(Q(visits.firstFailure) + u"\n"_qs
                + log.Lines().filter(QRegularExpression(u"^127\\.0\\.0\\.3:"_qs)).join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestListener)
#include "tst_listener.moc"
