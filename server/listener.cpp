#include "server/listener.h"

#include "server/answers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

namespace quorell {
namespace {

// Before accepting again after a failed accept (out of file descriptors, say).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long Stop lets requests in flight finish.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Freed memory is handed back once open connections fall to a quarter of a peak this high.
constexpr std::size_t kTrimAfterPeak = 16;
// Kept for the process's own files (certificate, key, log) below the limit on open files.
constexpr std::size_t kReservedFiles = 64;
// With the connection table full, a newcomer takes the place of the connection that has
// waited longest without a whole request head; this many may be on their way out at once
// (within the reserve above).
constexpr std::size_t kEvictionOverdraft = 32;
// Once the table is this full (per cent), a new connection must send its first byte sooner.
constexpr std::size_t kNearlyFullPercent = 90;
constexpr auto kFirstByteWhenNearlyFull = std::chrono::seconds(1);

std::string KeyOf(const net::ip::address &address)
{
    if (address.is_v4())
        return AddressKey(address.to_v4().to_bytes());
    return AddressKey(address.to_v6().to_bytes());
}

// Connections beyond the limit on open files would fail at accept; leave room for the rest.
std::size_t FileLimited(std::size_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const auto files = static_cast<std::size_t>(limit.rlim_cur);
    return std::min(wanted, files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
}

} // namespace

Listener::Listener(const ServiceOptions &options, ssl::context &tls, Answerer &answerer)
    : options_(options)
    , tls_(tls)
    , answerer_(answerer)
    , connections_(options.connectionsPerAddress, FileLimited(options.maxConnections))
    , acceptor_(net::make_strand(io_))
    , acceptPause_(acceptor_.get_executor())
{
}

std::string Listener::Start()
{
    if (std::string error = Listen(); !error.empty())
        return error;
    port_ = acceptor_.local_endpoint().port();
    Accept();
    const unsigned threads = options_.threads > 0
        ? static_cast<unsigned>(options_.threads)
        : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
    return {};
}

// Each step named when it fails: an address that is not one, a socket that cannot be had, an
// address and port taken, a listen refused.
std::string Listener::Listen()
{
    const std::string where = options_.bindAddress + " port " + std::to_string(options_.port);
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options_.bindAddress, ec);
    if (ec)
        return "cannot listen on " + where + ": not an IP address";
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
    const auto failed = [&](const char *step) {
        std::string error = "cannot " + std::string(step) + " " + where + ": " + ec.message();
        if (ec == net::error::address_in_use)
            error += " (is another service running there?)";
        beast::error_code ignored;
        acceptor_.close(ignored);
        return error;
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec)
        return failed("open a socket for");
    // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; without
    // SO_REUSEPORT a second service on the same address and port fails to bind.
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec)
        return failed("set SO_REUSEADDR on");
    acceptor_.bind(endpoint, ec);
    if (ec)
        return failed("bind to");
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return failed("listen on");
    return {};
}

void Listener::Log(const std::string &line) const
{
    if (options_.connectionLog)
        options_.connectionLog(line);
}

void Listener::Accept()
{
    acceptor_.async_accept(net::make_strand(io_),
        [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket)
{
    if (stopping_ || !acceptor_.is_open())
        return;
    if (ec) {
        Log("accept: " + ec.message());
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](beast::error_code waited) {
            if (!waited && !stopping_)
                Accept();
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string address = ignored ? std::string() : KeyOf(remote.address());
    using Admission = ConnectionLimiter::Admission;
    Admission admission = address.empty() ? Admission::AddressFull : connections_.Admit(address);
    if (admission == Admission::ServiceFull && MakeRoom())
        admission = connections_.Admit(address, kEvictionOverdraft);
    if (admission != Admission::Admitted) {
        Log((address.empty() ? std::string("an address unknown") : address) + ": refused: "
            + (admission == Admission::AddressFull ? "its address holds its connections"
                                                   : "the connection table is full"));
        socket.close(ignored);
        return Accept();
    }
    auto session = std::make_shared<Session>(
        SessionParts { *this, answerer_, tls_, options_ }, std::move(socket), std::move(address));
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.emplace(session.get(), session);
        peakSessions_ = std::max(peakSessions_, sessions_.size());
    }
    session->Run();
    Accept();
}

// Many addresses holding connections, silent or kept open with a request now and then, must
// not lock everyone else out. The connection that has waited longest without a whole request
// goes; when every one has been served, the one idle longest between requests, of the address
// that holds the most. A connection in the middle of a request is never cut. False when there
// is none to close.
bool Listener::MakeRoom()
{
    // Chosen by pointer under the lock, and held only after it: the last reference to a
    // session may be dropped here, and its end takes the lock again.
    std::weak_ptr<Session> chosen;
    {
        std::lock_guard lock(sessionsMutex_);
        const Session *unproven = nullptr;
        const Session *idle = nullptr;
        std::size_t idleHolds = 0;
        std::chrono::steady_clock::rep idleSince = 0;
        for (const auto &[pointer, weak] : sessions_) {
            if (pointer->evicted)
                continue;
            if (pointer->unproven) {
                if (unproven == nullptr || pointer->accepted < unproven->accepted) {
                    unproven = pointer;
                    chosen = weak;
                }
                continue;
            }
            if (unproven != nullptr || !pointer->waiting)
                continue;
            const std::size_t holds = connections_.OpenFrom(pointer->Address());
            const std::chrono::steady_clock::rep since = pointer->waitingSince;
            if (idle == nullptr || holds > idleHolds || (holds == idleHolds && since < idleSince)) {
                idle = pointer;
                idleHolds = holds;
                idleSince = since;
                chosen = weak;
            }
        }
    }
    const std::shared_ptr<Session> session = chosen.lock();
    if (session == nullptr || session->evicted.exchange(true))
        return false;
    Log(session->Address() + ": closed to make room for a newcomer ("
        + (session->unproven ? "no whole request yet" : "idle between requests") + ")");
    session->Evict();
    return true;
}

std::chrono::steady_clock::duration Listener::FirstByteTimeout() const
{
    const bool nearlyFull = connections_.Open() * 100 >= connections_.Total() * kNearlyFullPercent;
    return nearlyFull ? std::chrono::steady_clock::duration(kFirstByteWhenNearlyFull)
                      : std::chrono::steady_clock::duration(options_.headTimeout);
}

void Listener::Ended(Session *session, const std::string &address)
{
    connections_.Release(address);
    bool trim = false;
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(session);
        if (sessions_.empty())
            sessionsEnded_.notify_all();
        if (peakSessions_ >= kTrimAfterPeak && sessions_.size() * 4 <= peakSessions_) {
            trim = true;
            peakSessions_ = sessions_.size();
        }
    }
#ifdef __GLIBC__
    // glibc keeps what the connections of a burst freed in its per-thread arenas; once most of
    // them are gone, hand it back, so the service returns near its resting size.
    if (trim)
        malloc_trim(0);
#endif
}

void Listener::Stop()
{
    if (stopping_.exchange(true))
        return;
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        acceptPause_.cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(sessionsMutex_);
        for (const auto &[pointer, session] : sessions_) {
            if (auto alive = session.lock())
                open.push_back(std::move(alive));
        }
    }
    for (const auto &session : open)
        session->StopSoon();
    open.clear();
    {
        std::unique_lock lock(sessionsMutex_);
        sessionsEnded_.wait_for(lock, kStopGrace, [this] { return sessions_.empty(); });
    }
    io_.stop();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

} // namespace quorell
