#include <QTest>

#include "support/serviceload.h"
#include "support/servicetest.h"

#include <QThread>

#include <mutex>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// Listening, and the table of connections: the bounds per address and in all, and the room made
// for a newcomer when the table is full.
class TestListener : public test::SharedServiceTest {
    Q_OBJECT

private slots:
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
    // the addresses holding the most give up their places first.
    void keptOpenFloodAndChurnDoNotCloseNewcomersInTheirHandshake()
    {
        ServiceOptions options = Options(pki);
        options.connectionsPerAddress = 8;
        options.maxConnections = 64;
        std::mutex logMutex;
        QStringList log;
        options.connectionLog = [&](const std::string &line) {
            const std::lock_guard lock(logMutex);
            if (line.rfind("127.0.0.3:", 0) == 0)
                log << Q(line);
        };
        SignInService bounded(options);
        QVERIFY2(bounded.Start(), bounded.Error().c_str());
        const test::HeldConnections flood(
            bounded.Port(), test::HeldConnections::Kind::KeptOpen, 8, 8, 1000ms);
        QVERIFY(flood.WaitEstablished(10s));
        const test::HeldConnections churn(bounded.Port(), test::HeldConnections::Kind::Churn, 4, 8);
        QThread::msleep(300);
        const test::NewcomerResult visits = test::VisitNewcomers(
            bounded.Port(), pki.caCert.toStdString(), "/apps/", "127.0.0.3", 20, 100ms);
        qInfo("%d of %d newcomers served; the churn connected %ld times", visits.served,
            visits.tried, churn.Connects());
        QVERIFY2(churn.Connects() > 100, qPrintable(QString::number(churn.Connects())));
        const std::lock_guard lock(logMutex);
        QVERIFY2(visits.served == visits.tried,
            qPrintable(Q(visits.firstFailure) + u"\n"_qs + log.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestListener)
#include "tst_listener.moc"
