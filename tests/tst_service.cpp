/*
 * Tests the service from outside, either as an object started in the test's own process or as the
 * built quorell-service program run as a child process. The in-process tests use the fixture's
 * shared service, or start one of their own where the test has to stop it. Program spawns the
 * child with its output sent to files and polls them for the announced port, so a test checks
 * Port() before it connects. Stopping is tested both ways: through Stop() with requests, uploads
 * and a stalled body under way, and through signals to the child, whose exit status and last line
 * are then read.
 */
#include <QTest>

#include "support/servicetest.h"
#include "support/testing.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's whole environment.
extern char **environ;

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

namespace {

// quorell-service as built, started as the demo starts it, its output in files.
class Program {
public:
    // Returns once the port is known, 10 s have passed or the spawn has failed. In the last two
    // cases port_ stays 0, so callers check Port() > 0 first and show Err() if it is not.
    Program(const TestPki &pki, const QString &folder, const QStringList &arguments)
        : out_(folder + u"/out.txt"_qs)
        , err_(folder + u"/err.txt"_qs)
    {
        // Port 0 asks for any free port, which is why the real number has to be read back from the
        // output below.
        std::vector<std::string> argv = { QUORELL_SERVICE_PROGRAM, "--port", "0", "--cert",
            pki.serverCert.toStdString(), "--key", pki.serverKey.toStdString() };
        for (const QString &argument : arguments)
            argv.push_back(argument.toStdString());
        // posix_spawn takes mutable char pointers ended by a null. They point into the strings of
        // argv, so argv must be complete before this loop: a later push_back could move the
        // strings.
        std::vector<char *> pointers;
        for (std::string &argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With /dev/null as its input the child reads end of file at once, instead of sharing the
        // input of the test run.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string out = Local(out_), err = Local(err_);
        // Programs started in the same folder write to the same two files. O_TRUNC empties them at
        // each start, so the port line of an earlier program cannot be matched in place of the new
        // one.
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns an error number, not -1. With pid_ at -1 the wait below, the
        // destructor and Reap() have nothing to do.
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Its address, once it listens.
        QElapsedTimer waited;
        waited.start();
        // The slash after the digits keeps a half-written line from giving a cut-off port:
        // "localhost:43" does not match yet, "localhost:43121/" does.
        const QRegularExpression page(u"Sign-in page: https://localhost:([0-9]+)/"_qs);
        while (pid_ > 0 && port_ == 0 && waited.elapsed() < 10000) {
            const QRegularExpressionMatch match = page.match(QString::fromUtf8(ReadAll(out_)));
            if (match.hasMatch())
                port_ = match.captured(1).toInt();
            else
                QThread::msleep(20);
        }
    }

    ~Program()
    {
        // SIGKILL cannot be caught, so even a stuck child ends, and collecting it leaves no
        // zombie. After a successful Reap() pid_ is -1 and nothing is signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap(5s);
        }
    }

    int Port() const { return port_; }
    // Out() and Err() read the file afresh at each call and give what the child has written so
    // far; what it says last is sure to be there only after Reap().
    QString Out() const { return QString::fromUtf8(ReadAll(out_)); }
    QString Err() const { return QString::fromUtf8(ReadAll(err_)); }

    // For use between a successful start and Reap(), while pid_ names the child.
    void Signal(int signal) const { ::kill(pid_, signal); }

    // How it ended: its exit status, or -1 when it did not end within `wait`.
    int Reap(std::chrono::milliseconds wait)
    {
        QElapsedTimer waited;
        waited.start();
        // WNOHANG makes this a poll: waitpid gives 0 while the child runs, so the loop can give up
        // after `wait`.
        while (pid_ > 0 && waited.elapsed() < wait.count()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once collected, the number may go to another process. Clearing it keeps the
                // destructor from signalling that one, and makes a second Reap() return -1 at
                // once.
                pid_ = -1;
                // A death by signal becomes 128 plus its number, as in a shell: an unhandled
                // SIGTERM (15) gives 143 and cannot pass for a clean exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            QThread::msleep(10);
        }
        return -1;
    }

private:
    const QString out_, err_;
    // Positive only while there is a child still to be collected.
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

// The service object: the hooks a test may set on the client's endpoint, and a stop that waits for
// none of them for long.
class TestService : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    void replyOverrideAnswersInsteadOfTheService_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");

        QTest::newRow("404 with a body") << 404 << "<h1>Not Found</h1>";
        QTest::newRow("500 with a body") << 500 << "Internal error";
        // The body is compared as it stands, so blanks and line ends must come through untrimmed.
        QTest::newRow("blank") << 200 << " \r\n";
    }

    void replyOverrideAnswersInsteadOfTheService()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        // The hook refers to status and body, locals of this function, so it is good only for
        // requests answered before the function returns.
        service->SetReplyOverride([&](const std::string &) {
            return std::optional<RouteReply>(
                RouteReply { status, "text/plain; charset=utf-8", body.toStdString(), {} });
        });
        QCOMPARE(Q(Post(Sign(FreshCode()))), body);
    }

    // Lines of --log come from every serving thread at once: each stands whole on a line of its
    // own.
    void logLinesFromManyThreadsStayWhole()
    {
        const Program program(pki, dir.path(), { u"--log"_qs });
        QVERIFY2(program.Port() > 0, qPrintable(program.Err()));
        // Connections that send a byte that begins no TLS handshake, from many threads.
        std::vector<std::thread> clients;
        // Eight threads with 250 connections each make 2000 in all.
        for (int thread = 0; thread < 8; ++thread) {
            clients.emplace_back([&program, thread] {
                for (int i = 0; i < 250; ++i) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in from {}, to {};
                    from.sin_family = to.sin_family = AF_INET;
                    from.sin_addr.s_addr = htonl(0x7f000500u + std::uint32_t(thread * 32 + i % 32));
                    to.sin_addr.s_addr = htonl(0x7f000001u);
                    to.sin_port = htons(static_cast<std::uint16_t>(program.Port()));
                    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
                        && ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                        const char junk[] = "GET / HTTP/1.1\r\n\r\n";
                        [[maybe_unused]] const ssize_t sent = ::send(fd, junk, sizeof junk - 1, 0);
                        char reply[64];
                        // Waits until the service answers or closes, so the client does not hang
                        // up first. What comes back does not matter.
                        [[maybe_unused]] const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
                    }
                    ::close(fd);
                }
            });
        }
        for (std::thread &client : clients)
            client.join();
        // The last lines may still be on their way to the file when the clients are done.
        QThread::msleep(300);
        const QStringList lines = program.Err().split(u'\n');
        const QRegularExpression entry(u"^127\\.0\\.5\\.[0-9]+: [a-z][^:]*(: .*)?$"_qs);
        const QRegularExpression address(u"127\\.[0-9]+\\.[0-9]+\\.[0-9]+: "_qs);
        int whole = 0;
        QStringList broken;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) { // the last is what follows the last \n
            if (entry.match(lines[i]).hasMatch() && lines[i].count(address) == 1)
                ++whole;
            else
                broken << lines[i];
        }
        qInfo("%d lines whole, %lld not", whole, static_cast<long long>(broken.size()));
        QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 5).join(u"\n"_qs)));
        // Without this an empty log would pass, having no broken lines. Half of the 2000
        // connections is enough, which leaves room for those that failed to bind or connect.
        QVERIFY2(whole >= 1000, qPrintable(QString::number(whole)));
    }

    void silentServerStillStops()
    {
        // The override below sleeps for ten minutes, so the client gives up after 1 s with an
        // empty reply. Stop() then has to wake the sleeper through SleepUnlessStopped instead of
        // waiting it out.
        SignInService silent(Options(pki));
        QVERIFY2(silent.Start(), silent.Error().c_str());
        silent.SetReplyOverride([&silent](const std::string &) {
            silent.SleepUnlessStopped(10min);
            return std::optional<RouteReply>(
                RouteReply { 200, "text/plain; charset=utf-8", {}, {} });
        });
        // Started before the request, so the 15 s cover the client's wait as well as the stop.
        QElapsedTimer elapsed;
        elapsed.start();
        const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
        QCOMPARE(Q(PostRequest(host, Sign("ab-0000"), 1s)), QString());
        silent.Stop();
        QVERIFY(elapsed.elapsed() < 15000);
    }

    // A stop drains: every request read whole gets its reply (Connection: close), uploads under
    // way get a bound (4 s) to finish and are answered, one that stalls is cut at the bound, idle
    // connections close, and nothing new is let in.
    void stopAnswersWhatItHasReadAndLetsUploadsFinish()
    {
        // The routes say a line for each sign-in they answer: the requests read whole.
        std::atomic<int> seen { 0 };
        ServiceOptions options = Options(pki);
        // Raised far beyond what the test can send, so that the limits on failed sign-ins do not
        // come between a request and its log line.
        options.failedSignInsPerMinute = 1'000'000;
        options.failedSignInBurstPerNetwork = 1'000'000;
        options.log = [&seen](const std::string &) { ++seen; };
        // Declared after seen, and so destroyed before it: the log hook keeps a reference to the
        // counter.
        SignInService draining(options);
        QVERIFY2(draining.Start(), draining.Error().c_str());
        const std::string ca = pki.caCert.toStdString();
        const std::string post = test::RequestBytes("POST", "/enter/index.php",
            { { "Content-Type", "application/x-www-form-urlencoded" } }, "dqrl=1");
        // 32 clients posting one request after another on kept-open connections, from
        // addresses of their own.
        std::atomic<int> replied { 0 };
        std::vector<std::thread> loaders;
        for (int i = 0; i < 32; ++i) {
            loaders.emplace_back([&, i] {
                test::HttpsConnection connection(
                    draining.Port(), ca, 10s, "127.0.6." + std::to_string(i + 1));
                if (!connection.Connect())
                    return;
                // Until the service closes the connection, after a reply or between two.
                for (;;) {
                    // A send or read that fails ends the loop uncounted. The service may close
                    // between two requests, and one it never read whole does not raise seen
                    // either, so the totals can still agree.
                    if (!connection.Send(post))
                        return;
                    const test::HttpsReply reply = connection.Read();
                    if (!reply.ok())
                        return;
                    ++replied;
                    if (reply.Header("connection") == "close")
                        return;
                }
            });
        }
        // 20 uploads whose bodies come a byte every 100 ms, 2 s in all.
        std::atomic<int> uploaded { 0 };
        std::vector<std::thread> uploads;
        for (int i = 0; i < 20; ++i) {
            uploads.emplace_back([&, i] {
                test::HttpsConnection connection(
                    draining.Port(), ca, 10s, "127.0.7." + std::to_string(i + 1));
                if (!connection.Connect())
                    return;
                // Twenty bytes, "dqrl=" and 15 more, at 100 ms each. With the stop at about 0.7 s
                // some 1.3 s of sending remain, well within the drain's bound.
                const std::string body = "dqrl=" + std::string(15, 'x');
                // Built with the whole body so that the head announces its length, then cut back
                // to the head alone.
                std::string head = test::RequestBytes("POST", "/enter/index.php",
                    { { "Content-Type", "application/x-www-form-urlencoded" } }, body);
                head.resize(head.size() - body.size());
                if (!connection.Send(head))
                    return;
                for (const char byte : body) {
                    QThread::msleep(100);
                    if (!connection.Send(std::string(1, byte)))
                        return;
                }
                const test::HttpsReply reply = connection.Read();
                // Connection: close shows that the reply was given during the stop; otherwise the
                // connection would be kept open.
                if (reply.ok() && reply.status == 200 && reply.Header("connection") == "close")
                    ++uploaded;
            });
        }
        // And one that stops sending part way: the drain's bound ends it.
        test::HttpsConnection stalled(draining.Port(), ca, 10s, "127.0.7.99");
        QVERIFY2(stalled.Connect(), stalled.Error().c_str());
        // Announces 20 bytes and sends 5, so this request is never read whole and has no part in
        // the counts below.
        QVERIFY(stalled.Send("POST /enter/index.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: 20\r\n\r\ndqrl="));
        // By now the loaders are busy and each upload has sent about 7 of its 20 bytes, so the
        // stop meets every kind of connection at once.
        QThread::msleep(700);
        QElapsedTimer stopping;
        stopping.start();
        draining.Stop();
        const qint64 stopMs = stopping.elapsed();
        for (std::thread &thread : loaders)
            thread.join();
        for (std::thread &thread : uploads)
            thread.join();
        qInfo("stopped in %lld ms; %d requests read whole, %d answered; %d of 20 uploads answered",
            stopMs, seen.load(), replied.load(), uploaded.load());
        // Each sign-in the routes logged must match a reply that a client received; one lost in
        // the stop would leave seen ahead.
        QCOMPARE(replied.load() + uploaded.load(), seen.load());
        QCOMPARE(uploaded.load(), 20);
        // The stalled request keeps the stop going until the bound. Less than 3 s means that it
        // was cut early, 6 s or more that the bound did not hold.
        QVERIFY2(stopMs >= 3000 && stopMs < 6000, qPrintable(QString::number(stopMs)));
        QVERIFY(stalled.ClosedByServer(1s));
        test::HttpsConnection late(draining.Port(), ca, 2s, "127.0.6.99");
        QVERIFY(!late.Connect());
    }

    // quorell-service stops on SIGTERM, SIGINT and SIGHUP alike: it says "Stopping.", lets the
    // request under way finish and exits 0.
    void programStopsOnEachStopSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void programStopsOnEachStopSignal()
    {
        QFETCH(int, signal);
        Program program(pki, dir.path(), {});
        QVERIFY2(program.Port() > 0, qPrintable(program.Err()));
        test::HttpsConnection upload(program.Port(), pki.caCert.toStdString(), 10s);
        QVERIFY2(upload.Connect(), upload.Error().c_str());
        const std::string request = test::RequestBytes("POST", "/enter/index.php",
            { { "Content-Type", "application/x-www-form-urlencoded" } }, "dqrl=1&v=2");
        // Holds back the last five bytes, "1&v=2", so that the request is half read when the
        // signal arrives. The pauses give the service time to read the first part and then to
        // begin its stop.
        QVERIFY(upload.Send(request.substr(0, request.size() - 5)));
        QThread::msleep(200);
        program.Signal(signal);
        QThread::msleep(300);
        QVERIFY(upload.Send(request.substr(request.size() - 5)));
        const test::HttpsReply reply = upload.Read();
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        // Reaped before Out() is checked, since the closing line is sure to be in the file only
        // once the child has ended.
        QCOMPARE(program.Reap(10s), 0);
        QVERIFY2(program.Out().endsWith(u"Stopping.\n"_qs), qPrintable(program.Out()));
    }
};

// Runs on a QCoreApplication, so no display is needed. The class with Q_OBJECT is declared in a
// .cpp file, hence its moc output is included after it.
QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
