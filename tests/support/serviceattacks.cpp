#include "serviceload.h"

#include "support/httpsclient.h"
#include "support/loadparts.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace quorell::test {

using namespace parts;

namespace {

// The stall's connections, each remade on its own schedule, on a few event loops (so that each
// sends its ClientHello at once however many handshakes are due), and the newcomers on one of
// their own: the newcomers' handshakes are never queued behind the stall's.
class Stall {
public:
    explicit Stall(const StallOptions &options)
        : options_(options)
        , tls_(net::ssl::context::tls_client)
        , newcomerTls_(net::ssl::context::tls_client)
    {
        for (int i = 0; i < kStallLoops; ++i) {
            loops_.push_back(std::make_unique<net::io_context>());
            newcomerLoops_.push_back(std::make_unique<net::io_context>());
        }
        tls_.set_verify_mode(net::ssl::verify_none); // attackers check nothing
        newcomerTls_.set_verify_mode(net::ssl::verify_none);
        const std::string one = "GET /status?code=" + std::string(16000, '\xff')
            + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        requests_ = one + one;
        if (options_.endless) {
            requests_.clear();
            while (requests_.size() < 64 * 1024)
                requests_ += RequestBytes("GET", "/apps/", {}, {}, "localhost");
        }
    }

    void Start()
    {
        const int count = std::max(1, options_.connections);
        for (int i = 0; i < count; ++i) {
            net::io_context &io = Loop(i);
            net::post(io, [this, &io, i, count] {
                auto timer = std::make_shared<net::steady_timer>(io, options_.ramp * i / count);
                timer->async_wait([this, timer, i](boost::system::error_code) { Make(i); });
            });
        }
        net::post(*newcomerLoops_.front(), [this] { ScheduleNewcomer(); });
        for (const auto &loops : { &loops_, &newcomerLoops_ }) {
            for (const auto &loop : *loops) {
                threads_.emplace_back([&io = *loop] {
                    const auto work = net::make_work_guard(io);
                    io.run();
                });
            }
        }
    }

    void Finish(StallResult &result)
    {
        stopping_ = true;
        for (int i = 0; i < kStallLoops; ++i) {
            net::post(*loops_[std::size_t(i)], [this, i] {
                for (auto &[index, connection] : connections_[std::size_t(i)])
                    Close(*connection);
                connections_[std::size_t(i)].clear();
                loops_[std::size_t(i)]->stop();
            });
        }
        for (const auto &loop : newcomerLoops_)
            loop->stop();
        for (std::thread &thread : threads_)
            thread.join();
        result.stallConnects = connects_;
        result.stallHandshakes = handshakes_;
        result.newcomers = newcomers_;
        result.newcomersServed = newcomersServed_;
        result.newcomerFailure = newcomerFailure_;
    }

private:
    struct Connection {
        Connection(net::io_context &io, net::ssl::context &tls)
            : stream(io, tls)
            , timer(io)
        {
        }
        TlsStream stream;
        net::steady_timer timer;
        std::array<char, 4096> chunk {};
        std::string seen;
    };

    net::ip::address_v4 AddressOf(int index) const
    {
        const int networks = std::max(1, options_.networks);
        return net::ip::make_address_v4(0x7f1e0000u
            + (static_cast<std::uint32_t>(index % networks) << 8u)
            + static_cast<std::uint32_t>(index / networks + 1));
    }

    // A reset, not a close: what an attacker that remakes its connections sends.
    static void Close(Connection &connection)
    {
        boost::system::error_code ignored;
        connection.timer.cancel();
        auto &socket = connection.stream.lowest_layer();
        if (socket.is_open())
            socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    static constexpr int kStallLoops = 4;

    net::io_context &Loop(int index) { return *loops_[std::size_t(index % kStallLoops)]; }

    void Make(int index)
    {
        if (stopping_)
            return;
        auto connection = std::make_shared<Connection>(Loop(index), tls_);
        auto &mine = connections_[std::size_t(index % kStallLoops)];
        if (auto old = mine.find(index); old != mine.end())
            Close(*old->second);
        mine[index] = connection;
        connection->timer.expires_after(options_.remakeEvery);
        connection->timer.async_wait([this, index, connection](boost::system::error_code ec) {
            if (!ec)
                Make(index);
        });
        if (!OpenFrom(connection->stream.next_layer(), AddressOf(index)))
            return;
        NeverReading(connection->stream.next_layer());
        ++connects_;
        connection->stream.next_layer().async_connect(
            Server(options_.probes.port), [this, connection](boost::system::error_code ec) {
                if (ec)
                    return;
                connection->stream.async_handshake(net::ssl::stream_base::client,
                    [this, connection](boost::system::error_code shaken) {
                        if (shaken)
                            return;
                        ++handshakes_;
                        Write(connection);
                    });
            });
    }

    // Written, and never a byte read; endless, for as long as the service takes them.
    void Write(const std::shared_ptr<Connection> &connection)
    {
        net::async_write(connection->stream, net::buffer(requests_),
            [this, connection](boost::system::error_code ec, std::size_t) {
                if (!ec && options_.endless && !stopping_)
                    Write(connection);
            });
    }

    // At fixed times from the start, so that a busy moment delays newcomers but does not lower
    // their rate.
    void ScheduleNewcomer()
    {
        if (stopping_ || options_.newcomersPerSecond <= 0)
            return;
        if (!newcomerTimer_) {
            newcomerTimer_ = std::make_unique<net::steady_timer>(*newcomerLoops_.front());
            newcomerStart_ = Clock::now() + options_.ramp;
        }
        const long scheduled = newcomerScheduled_++;
        newcomerTimer_->expires_at(newcomerStart_
            + std::chrono::microseconds(1'000'000LL * scheduled / options_.newcomersPerSecond));
        newcomerTimer_->async_wait([this, scheduled](boost::system::error_code ec) {
            if (ec)
                return;
            net::post(*newcomerLoops_[std::size_t(scheduled % kStallLoops)],
                [this, scheduled] { Newcomer(static_cast<int>(scheduled % 50'000), scheduled); });
            ScheduleNewcomer();
        });
    }

    void NewcomerFailed(const std::string &why)
    {
        const std::lock_guard lock(failureMutex_);
        if (newcomerFailure_.empty())
            newcomerFailure_ = why;
    }

    void Newcomer(int index, long scheduled)
    {
        ++newcomers_;
        auto visit = std::make_shared<Connection>(
            *newcomerLoops_[std::size_t(scheduled % kStallLoops)], newcomerTls_);
        if (!OpenFrom(visit->stream.next_layer(), NthAddress(31, index)))
            return NewcomerFailed("no address to connect from");
        visit->timer.expires_after(std::chrono::seconds(10));
        visit->timer.async_wait([visit](boost::system::error_code ec) {
            if (!ec)
                Close(*visit);
        });
        visit->stream.next_layer().async_connect(
            Server(options_.probes.port), [this, visit](boost::system::error_code ec) {
                if (ec)
                    return NewcomerFailed("connect: " + ec.message());
                visit->stream.async_handshake(
                    net::ssl::stream_base::client, [this, visit](boost::system::error_code shaken) {
                        if (shaken)
                            return NewcomerFailed("handshake: " + shaken.message());
                        visit->seen = RequestBytes("GET", "/apps/", {}, {}, "localhost");
                        net::async_write(visit->stream, net::buffer(visit->seen),
                            [this, visit](boost::system::error_code written, std::size_t) {
                                if (written)
                                    return NewcomerFailed("write: " + written.message());
                                visit->seen.clear();
                                ReadNewcomer(visit);
                            });
                    });
            });
    }

    void ReadNewcomer(const std::shared_ptr<Connection> &visit)
    {
        visit->stream.async_read_some(net::buffer(visit->chunk),
            [this, visit](boost::system::error_code ec, std::size_t read) {
                visit->seen.append(visit->chunk.data(), read);
                if (WholeReply(visit->seen) > 0) {
                    if (visit->seen.compare(0, 12, "HTTP/1.1 200") == 0)
                        ++newcomersServed_;
                    else
                        NewcomerFailed(visit->seen.substr(0, visit->seen.find('\r')));
                    return Close(*visit);
                }
                if (ec)
                    return NewcomerFailed("read: " + ec.message());
                ReadNewcomer(visit);
            });
    }

    const StallOptions &options_;
    std::vector<std::unique_ptr<net::io_context>> loops_;
    std::vector<std::unique_ptr<net::io_context>> newcomerLoops_;
    net::ssl::context tls_; // shared by the loops: OpenSSL locks a context itself
    net::ssl::context newcomerTls_;
    std::string requests_;
    // Each loop's connections, touched on that loop only.
    std::array<std::map<int, std::shared_ptr<Connection>>, kStallLoops> connections_;
    std::unique_ptr<net::steady_timer> newcomerTimer_;
    Clock::time_point newcomerStart_;
    long newcomerScheduled_ = 0;
    std::atomic<bool> stopping_ { false };
    std::atomic<long> connects_ { 0 }, handshakes_ { 0 }, newcomers_ { 0 }, newcomersServed_ { 0 };
    std::mutex failureMutex_;
    std::string newcomerFailure_;
    std::vector<std::thread> threads_;
};

} // namespace

StallResult RunSpreadStall(const StallOptions &options)
{
    StallResult result;
    Stall stall(options);
    const auto start = Clock::now();
    stall.Start();
    std::this_thread::sleep_until(start + options.ramp);
    result.probes = RunProbes(options.probes, start + options.ramp + options.probing);
    stall.Finish(result);
    return result;
}

NeighbourResult RunNeighbourSignIns(const NeighbourOptions &options)
{
    NeighbourResult result;
    const auto start = Clock::now();
    const auto until = start + options.duration;
    const auto post = [&](const std::string &body, const std::string &source) {
        return FetchOnce(options.port, options.caFile,
            RequestBytes("POST", "/enter/index.php",
                { { "Content-Type", "application/x-www-form-urlencoded" } }, body, "localhost"),
            std::chrono::seconds(10), source);
    };
    std::thread guessers([&] {
        std::mt19937_64 random(7);
        const auto every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1 / std::max(0.001, options.guessesPerSecond)));
        auto next = Clock::now();
        for (long n = 0; Clock::now() < until; ++n) {
            std::this_thread::sleep_until(next);
            next += every;
            const std::string source = "127.88.0." + std::to_string(n % options.guessers + 1);
            const HttpsReply reply = post(GuessBody(random), source);
            ++result.guesses;
            if (reply.body.find("|Refused: unknown or expired code") != std::string::npos)
                ++result.checked;
            else if (reply.body.find("|Refused: too many attempts") != std::string::npos)
                ++result.refused;
        }
    });
    const std::string neighbour = "127.88.0.200";
    auto next = Clock::now();
    while (Clock::now() < until) {
        std::this_thread::sleep_until(next);
        next += options.neighbourEvery;
        ++result.tries;
        const HttpsReply page = FetchOnce(options.port, options.caFile,
            RequestBytes("GET", "/", {}, {}, "localhost"), std::chrono::seconds(10), neighbour);
        const std::string code = CodeOnPage(page.body);
        const HttpsReply signIn = code.empty() ? HttpsReply::Failed("no code")
                                               : post(options.signInBody(code), neighbour);
        if (signIn.ok() && signIn.body.find("|Signed in") != std::string::npos)
            ++result.signedIn;
        else if (result.firstFailure.empty())
            result.firstFailure = signIn.ok() ? signIn.body : signIn.error;
    }
    guessers.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

namespace {

// One turn of a rotating address: a page load over a resumed TLS connection, counted once its
// status line has come.
class PageTaker final : public ResumedRequests {
public:
    PageTaker(net::io_context &io, net::ssl::context &tls, SSL_SESSION *&session,
        const std::string &request, std::atomic<long> &loads, std::function<void()> done)
        : ResumedRequests(io, tls, session, request, std::move(done))
        , loads_(loads)
    {
    }

private:
    bool ReadOn(boost::system::error_code ec) override
    {
        if (seen_.size() >= 12) {
            if (seen_.compare(9, 3, "200") == 0)
                ++loads_;
            Close();
            return false;
        }
        if (ec)
            Close();
        return !ec;
    }

    void Failed() override { Close(); }

    std::atomic<long> &loads_;
};

} // namespace

ChurnResult RunCodeChurn(const ChurnOptions &options)
{
    ChurnResult result;
    std::atomic<long> loads { 0 };
    std::atomic<bool> stopping { false };
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    ResumingAttackerTls(tls);
    SSL_SESSION *session = nullptr;
    const std::string request = RequestBytes("GET", "/", {}, {}, "localhost");
    const int networks = std::max(1, options.networks);
    int turn = 0, open = 0;
    std::function<void()> next = [&] {
        while (open < options.inFlight && !stopping) {
            const int index = turn++ % std::max(1, options.addresses);
            const std::uint32_t network = static_cast<std::uint32_t>(index % networks);
            const std::uint32_t host = static_cast<std::uint32_t>(index / networks + 1);
            ++open;
            std::make_shared<PageTaker>(io, tls, session, request, loads,
                [&] {
                    --open;
                    net::post(io, next);
                })
                ->Start(Server(options.port),
                    net::ip::make_address_v4(0x7f640000u + (network << 8u) + host));
        }
    };
    net::post(io, next);
    std::thread churn([&io] { io.run(); });

    while (loads < options.fill)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string newcomer = "127.0.0.5";
    const HttpsReply page = FetchOnce(options.port, options.caFile,
        RequestBytes("GET", "/", {}, {}, "localhost"), std::chrono::seconds(10), newcomer);
    const std::string code = CodeOnPage(page.body);
    const std::string setCookie = page.Header("set-cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    const auto issued = Clock::now();
    const long loadsThen = loads;
    result.newcomerGotCode = !code.empty();
    for (auto at = issued; result.newcomerGotCode && Clock::now() < issued + options.watch;) {
        at += std::chrono::seconds(1);
        std::this_thread::sleep_until(at);
        const HttpsReply status = FetchOnce(options.port, options.caFile,
            RequestBytes("GET", "/status?code=" + code, { { "Cookie", cookie } }, {}, "localhost"),
            std::chrono::seconds(10), newcomer);
        const std::size_t state = status.body.find("\"state\":\"");
        result.lastState = state == std::string::npos
            ? (status.ok() ? status.body : status.error)
            : status.body.substr(state + 9, status.body.find('"', state + 9) - state - 9);
        if (result.lastState != "issued")
            break;
        result.codeIssuedSeconds = std::chrono::duration<double>(Clock::now() - issued).count();
    }
    const double watched = std::chrono::duration<double>(Clock::now() - issued).count();
    result.loadsPerSecond = watched > 0 ? double(loads - loadsThen) / watched : 0;
    stopping = true;
    churn.join();
    result.pageLoads = loads;
    if (session != nullptr)
        SSL_SESSION_free(session);
    return result;
}

} // namespace quorell::test
