#include "service.h"

#include "server/limits.h"
#include "server/routes.h"
#include "server/tls.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorell {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The pages load their own script and style and fetch /status; nothing else, and no framing.
constexpr std::string_view kContentSecurityPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// After an error reply to a request that was not read to its end, what the client still sends
// is read and dropped for a while: closing with unread data would reset the connection, and
// the reset can overtake the reply.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kShutdownTime = std::chrono::seconds(2);
// Before accepting again after a failed accept (out of file descriptors, say).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long Stop lets requests in flight finish.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Freed memory is handed back once open connections fall to a quarter of a peak this high.
constexpr std::size_t kTrimAfterPeak = 64;
// Kept for the process's own files (certificate, key, log) below the limit on open files.
constexpr std::size_t kReservedFiles = 64;
// With the connection table full, a newcomer takes the place of the connection that has
// waited longest without sending a byte; this many may be on their way out at once (within
// the reserve above).
constexpr std::size_t kEvictionOverdraft = 32;
// Once the table is this full (per cent), a new connection must send its first byte sooner.
constexpr std::size_t kNearlyFullPercent = 90;
constexpr auto kFirstByteWhenNearlyFull = std::chrono::seconds(1);

std::string_view View(beast::string_view text)
{
    return { text.data(), text.size() };
}

beast::string_view Beast(std::string_view text)
{
    return { text.data(), text.size() };
}

std::string KeyOf(const net::ip::address &address)
{
    if (address.is_v4())
        return AddressKey(address.to_v4().to_bytes());
    return AddressKey(address.to_v6().to_bytes());
}

Response Reply(http::status status, std::string body, std::string_view contentType)
{
    Response response { status, 11 };
    response.set(http::field::content_type, Beast(contentType));
    response.body() = std::move(body);
    return response;
}

// Beast's request parser, counting header fields as they arrive, so that a flood of short
// fields stops at the limit before it is stored, and refusing a second Content-Length (or a
// list of them) even when it repeats the first.
class RequestParser final : public http::request_parser<http::string_body> {
private:
    void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
        beast::error_code &ec) override
    {
        if (++fields_ > SignInService::kMaxHeaderFields) {
            ec = http::error::header_limit;
            return;
        }
        if (name == http::field::content_length
            && (std::exchange(sawLength_, true) || value.find(',') != beast::string_view::npos)) {
            ec = http::error::bad_content_length;
            return;
        }
        get().insert(name, nameString, value);
    }

    std::size_t fields_ = 0;
    bool sawLength_ = false;
};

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

class SignInService::Server {
public:
    class Session;

    explicit Server(SignInService &service)
        : service_(service)
        , options_(service.options_)
        , connections_(options_.connectionsPerAddress, FileLimited(options_.maxConnections))
        , attempts_(options_.failedSignInsPerMinute)
        , routes_(options_, service.registry_, attempts_)
        , hsts_("max-age=" + std::to_string(options_.hstsMaxAge.count()))
    {
    }

    ~Server() { Stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool Start();
    void Stop();

private:
    bool SetUpTls();
    bool Listen();
    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    bool EvictOldestSilent();
    std::chrono::steady_clock::duration FirstByteTimeout() const;
    void Ended(Session *session, const std::string &address);

    Response Answer(const Request &request, const std::string &address);
    void AddHeaders(Response &response) const;

    SignInService &service_;
    const ServiceOptions &options_;
    ConnectionLimiter connections_;
    AttemptLimiter attempts_;
    Routes routes_;
    const std::string hsts_;
    ssl::context tls_ { ssl::context::tls_server };
    std::atomic<bool> stopping_ { false };

    std::mutex sessionsMutex_;
    std::condition_variable sessionsEnded_;
    std::unordered_map<Session *, std::weak_ptr<Session>> sessions_;
    std::size_t peakSessions_ = 0; // since memory was last handed back

    // The hooks run here, so a test's slow override never holds a thread that serves. Made
    // with the first hooked request: a service with no hook runs no thread for them.
    net::thread_pool &Hooks();
    std::mutex hooksMutex_;
    std::unique_ptr<net::thread_pool> hooks_;
    // Destroyed before the members above: the sessions it may still hold use them as they go.
    net::io_context io_;
    tcp::acceptor acceptor_ { net::make_strand(io_) };
    net::steady_timer acceptPause_ { acceptor_.get_executor() };
    std::vector<std::thread> threads_;
};

// One connection: the TLS handshake, then requests one after another while the client keeps
// the connection open. Every step runs on the connection's strand and under a deadline.
class SignInService::Server::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server &server, tcp::socket socket, std::string address)
        : server_(server)
        , tcp_(std::move(socket))
        , firstByte_(tcp_.get_executor())
        , address_(std::move(address))
    {
    }

    // Read from the accepting thread while the connection runs on its own strand.
    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    std::atomic<bool> silent { true }; // no byte from the client yet
    std::atomic<bool> evicted { false };

    // Closes a silent connection to make room for a newcomer.
    void Evict()
    {
        net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] { self->Abort(); });
    }
    ~Session() { server_.Ended(this, address_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void Run()
    {
        net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] { self->Wait(); });
    }

    // From Stop: a connection between requests closes now, one with a request in hand after
    // answering it.
    void StopSoon()
    {
        net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            if (!self->busy_)
                self->Abort();
        });
    }

private:
    beast::tcp_stream &Tcp() { return stream_ ? beast::get_lowest_layer(*stream_) : tcp_; }

    // The TLS state (some 70 KiB with its buffers) is made only once the client has sent
    // something: a connection that stays silent costs a socket and a timer.
    void Wait()
    {
        if (server_.stopping_)
            return Abort();
        // The handshake and the head of the first request are bound together, from here; the
        // first byte must come sooner while the connection table is nearly full.
        const auto start = std::chrono::steady_clock::now();
        headDeadline_ = start + server_.options_.headTimeout;
        firstByte_.expires_at(std::min(headDeadline_, start + server_.FirstByteTimeout()));
        firstByte_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->Abort();
        });
        tcp_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                self->firstByte_.cancel();
                if (ec || !self->tcp_.socket().is_open())
                    return self->Abort();
                self->Handshake();
            });
    }

    void Handshake()
    {
        stream_.emplace(std::move(tcp_), server_.tls_);
        Tcp().expires_at(headDeadline_);
        stream_->async_handshake(
            ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
                if (ec)
                    return self->Abort();
                self->ReadHead();
            });
    }

    void ReadHead()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
        parser_->body_limit(kMaxBodyBytes);
        http::async_read_header(*stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec)
    {
        if (ec)
            return Failed(ec);
        // RFC 9112: a coding other than exactly "chunked" (or a list, or the field twice) gets
        // 400 and the connection closed, so that no one in front of the service reads the
        // request's end elsewhere than the service does.
        const auto &fields = parser_->get();
        if (fields.count(http::field::transfer_encoding) > 1
            || (fields.count(http::field::transfer_encoding) == 1
                && !beast::iequals(fields[http::field::transfer_encoding], "chunked")))
            return Refuse(http::status::bad_request, "unsupported Transfer-Encoding");
        const auto expect = parser_->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue") && parser_->get().version() == 11) {
            auto interim
                = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(*stream_, *interim,
                [self = shared_from_this(), interim](beast::error_code written, std::size_t) {
                    if (written)
                        return self->Abort();
                    self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        Tcp().expires_after(server_.options_.headTimeout);
        http::async_read(*stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->Failed(ec);
                self->OnRequest();
            });
    }

    // A request that could not be read: a clear refusal for what the parser rejected, silence
    // for a connection that went away or ran out of time.
    void Failed(beast::error_code ec)
    {
        const bool parseError
            = ec.category() == http::make_error_code(http::error::need_more).category()
            && ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (!parseError)
            return Abort();
        if (ec == http::error::header_limit)
            return Refuse(http::status::request_header_fields_too_large, "request head too large");
        if (ec == http::error::body_limit)
            return Refuse(http::status::payload_too_large, "request too large");
        if (ec == http::error::bad_content_length)
            return Refuse(http::status::bad_request, "malformed or repeated Content-Length");
        Refuse(http::status::bad_request, "malformed request");
    }

    void Refuse(http::status status, std::string_view what)
    {
        // The client's endpoint answers in the client's reply form, with no wait.
        const bool enter = View(parser_->get().target()).substr(0, kEnterPath.size()) == kEnterPath;
        busy_ = true;
        keepAlive_ = false;
        head_ = false;
        linger_ = true;
        Respond(Reply(status, enter ? "0|Refused: " + std::string(what) : std::string(what) + "\n",
            kTextPlain));
    }

    void OnRequest()
    {
        busy_ = true;
        request_ = parser_->release();
        parser_.reset();
        keepAlive_ = request_.keep_alive();
        head_ = request_.method() == http::verb::head;
        linger_ = false;

        const std::string_view target = View(request_.target());
        if (request_.method() == http::verb::post && target == kEnterPath) {
            RequestObserver observer;
            ReplyOverride override;
            {
                std::lock_guard lock(server_.service_.hooksMutex_);
                observer = server_.service_.observer_;
                override = server_.service_.override_;
            }
            if (observer || override)
                return RunHooks(std::move(observer), std::move(override));
        }
        Respond(server_.Answer(request_, address_));
    }

    void RunHooks(RequestObserver observer, ReplyOverride override)
    {
        net::post(server_.Hooks(),
            [self = shared_from_this(), body = request_.body(), observer = std::move(observer),
                override = std::move(override)] {
                if (observer)
                    observer(body);
                std::optional<RawReply> reply;
                if (override)
                    reply = override(body);
                net::post(self->firstByte_.get_executor(), [self, reply = std::move(reply)] {
                    if (!reply)
                        return self->Respond(self->server_.Answer(self->request_, self->address_));
                    Response response { static_cast<http::status>(reply->status), 11 };
                    response.set(http::field::content_type, reply->contentType);
                    response.body() = reply->body;
                    self->Respond(std::move(response));
                });
            });
    }

    void Respond(Response response)
    {
        server_.AddHeaders(response);
        const bool keepAlive = keepAlive_ && !stopping_ && !server_.stopping_;
        response.keep_alive(keepAlive);
        response.prepare_payload();
        if (head_)
            response.body().clear(); // Content-Length still tells the size of the GET's body
        auto shared = std::make_shared<Response>(std::move(response));
        Tcp().expires_after(server_.options_.headTimeout);
        http::async_write(*stream_, *shared,
            [self = shared_from_this(), shared, keepAlive](beast::error_code ec, std::size_t) {
                self->busy_ = false;
                if (ec)
                    return self->Abort();
                if (self->linger_)
                    return self->Linger();
                if (!keepAlive)
                    return self->Shutdown();
                self->WaitForNext();
            });
    }

    // Between requests: the next one must begin within the idle bound, and its head then has
    // the full head bound from its first byte.
    void WaitForNext()
    {
        request_ = {};
        if (stopping_)
            return Abort();
        if (buffer_.size() > 0) {
            Tcp().expires_after(server_.options_.headTimeout);
            return ReadHead();
        }
        buffer_.shrink_to_fit(); // an idle connection keeps no buffer it does not need
        Tcp().expires_after(server_.options_.idleTimeout);
        stream_->async_read_some(buffer_.prepare(kFirstRead),
            [self = shared_from_this()](beast::error_code ec, std::size_t read) {
                if (ec)
                    return self->Abort();
                self->buffer_.commit(read);
                self->Tcp().expires_after(self->server_.options_.headTimeout);
                self->ReadHead();
            });
    }

    void Linger()
    {
        buffer_.clear();
        if (lingered_ >= kLingerBytes || stopping_)
            return Abort();
        Tcp().expires_after(kLingerTime);
        stream_->async_read_some(buffer_.prepare(kFirstRead),
            [self = shared_from_this()](beast::error_code ec, std::size_t read) {
                if (ec)
                    return self->Abort();
                self->lingered_ += read;
                self->Linger();
            });
    }

    void Shutdown()
    {
        Tcp().expires_after(kShutdownTime);
        stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->Abort(); });
    }

    void Abort()
    {
        beast::error_code ignored;
        firstByte_.cancel();
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Tcp().close();
    }

    static constexpr std::size_t kFirstRead = 1024;

    Server &server_;
    beast::tcp_stream tcp_; // until the first byte; then the TLS stream holds it
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
    net::steady_timer firstByte_;
    std::chrono::steady_clock::time_point headDeadline_;
    const std::string address_;
    // Room for a whole head and a whole body; a client that sends more in one go is refused.
    beast::flat_buffer buffer_ { kMaxHeadBytes + kMaxBodyBytes + kFirstRead };
    std::optional<RequestParser> parser_;
    Request request_;
    bool busy_ = false; // a request is being answered
    bool stopping_ = false;
    bool keepAlive_ = false;
    bool head_ = false;
    bool linger_ = false;
    std::size_t lingered_ = 0;
};

bool SignInService::Server::Start()
{
    if (!SetUpTls() || !Listen())
        return false;
    service_.port_ = acceptor_.local_endpoint().port();
    Accept();
    const unsigned threads = options_.threads > 0
        ? static_cast<unsigned>(options_.threads)
        : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
    return true;
}

bool SignInService::Server::SetUpTls()
{
    service_.error_ = ConfigureServerTls(tls_.native_handle(), options_.certFile, options_.keyFile);
    return service_.error_.empty();
}

bool SignInService::Server::Listen()
{
    const std::string where = options_.bindAddress + " port " + std::to_string(options_.port);
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options_.bindAddress, ec);
    if (ec) {
        service_.error_ = "cannot listen on " + where + ": not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
    // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; without
    // SO_REUSEPORT a second service on the same address and port fails to bind.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(endpoint, ec);
    if (!ec)
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        service_.error_ = "cannot listen on " + where + ": " + ec.message();
        if (ec == net::error::address_in_use)
            service_.error_ += " (is another service running there?)";
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

void SignInService::Server::Accept()
{
    acceptor_.async_accept(net::make_strand(io_),
        [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void SignInService::Server::OnAccept(beast::error_code ec, tcp::socket socket)
{
    if (stopping_ || !acceptor_.is_open())
        return;
    if (ec) {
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
    if (admission == Admission::ServiceFull && EvictOldestSilent())
        admission = connections_.Admit(address, kEvictionOverdraft);
    if (admission != Admission::Admitted) {
        socket.close(ignored);
        return Accept();
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(address));
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.emplace(session.get(), session);
        peakSessions_ = std::max(peakSessions_, sessions_.size());
    }
    session->Run();
    Accept();
}

// Many addresses holding silent connections must not lock everyone else out: the one that has
// waited longest without a byte goes. False when there is none to close.
bool SignInService::Server::EvictOldestSilent()
{
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(sessionsMutex_);
        for (const auto &[pointer, weak] : sessions_) {
            if (!pointer->silent || pointer->evicted)
                continue;
            if (oldest == nullptr || pointer->accepted < oldest->accepted) {
                if (auto alive = weak.lock())
                    oldest = std::move(alive);
            }
        }
    }
    if (oldest == nullptr || oldest->evicted.exchange(true))
        return false;
    oldest->Evict();
    return true;
}

std::chrono::steady_clock::duration SignInService::Server::FirstByteTimeout() const
{
    const bool nearlyFull = connections_.Open() * 100 >= connections_.Total() * kNearlyFullPercent;
    return nearlyFull ? std::chrono::steady_clock::duration(kFirstByteWhenNearlyFull)
                      : std::chrono::steady_clock::duration(options_.headTimeout);
}

void SignInService::Server::Ended(Session *session, const std::string &address)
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

void SignInService::Server::Stop()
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
    // Overrides asleep in SleepUnlessStopped have been woken; the replies they give still go
    // out while the threads run.
    {
        std::lock_guard lock(hooksMutex_);
        if (hooks_)
            hooks_->join();
    }
    {
        std::unique_lock lock(sessionsMutex_);
        sessionsEnded_.wait_for(lock, kStopGrace, [this] { return sessions_.empty(); });
    }
    io_.stop();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

net::thread_pool &SignInService::Server::Hooks()
{
    std::lock_guard lock(hooksMutex_);
    if (!hooks_)
        hooks_ = std::make_unique<net::thread_pool>(4);
    return *hooks_;
}

void SignInService::Server::AddHeaders(Response &response) const
{
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::strict_transport_security, hsts_);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", Beast(kContentSecurityPolicy));
}

// The routes' answer, as a Beast response.
Response SignInService::Server::Answer(const Request &request, const std::string &address)
{
    const RouteReply reply = routes_.Answer(
        { View(request.method_string()), View(request.target()), View(request[http::field::host]),
            View(request[http::field::content_type]), request.body(), address });
    Response response
        = Reply(static_cast<http::status>(reply.status), reply.body, reply.contentType);
    if (!reply.allow.empty())
        response.set(http::field::allow, reply.allow);
    return response;
}

SignInService::SignInService(ServiceOptions options)
    : options_(std::move(options))
    , registry_(options_.codeLifetime, options_.codesPerAddress)
{
}

SignInService::~SignInService()
{
    Stop();
}

bool SignInService::Start()
{
    server_ = std::make_unique<Server>(*this);
    if (server_->Start())
        return true;
    server_.reset();
    port_ = 0;
    return false;
}

void SignInService::Stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopCondition_.notify_all();
    if (server_)
        server_->Stop();
}

bool SignInService::RegisterCode(const std::string &code)
{
    return registry_.Register(code, options_.clock());
}

void SignInService::SetRequestObserver(RequestObserver observer)
{
    std::lock_guard lock(hooksMutex_);
    observer_ = std::move(observer);
}

void SignInService::SetReplyOverride(ReplyOverride override)
{
    std::lock_guard lock(hooksMutex_);
    override_ = std::move(override);
}

bool SignInService::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, duration, [this] { return stopping_; });
}

} // namespace quorell
