#include "server/session.h"

#include "server/listener.h"
#include "server/routes.h"
#include "server/service.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quorell {
namespace {

// After an error reply to a request that was not read to its end, what the client still sends
// is read and dropped for a while (from the refusal, however the bytes trickle in): closing
// with unread data would reset the connection, and the reset can overtake the reply.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kShutdownTime = std::chrono::seconds(2);

} // namespace

Response Reply(http::status status, std::string body, std::string_view contentType)
{
    Response response { status, 11 };
    response.set(http::field::content_type, Beast(contentType));
    response.body() = std::move(body);
    return response;
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
    beast::string_view value, beast::error_code &ec)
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

Session::Session(Listener &listener, tcp::socket socket, std::string address)
    : listener_(listener)
    , tcp_(std::move(socket))
    , firstByte_(tcp_.get_executor())
    , address_(std::move(address))
    // Room for a whole head and a whole body; a client that sends more in one go is refused.
    , buffer_(SignInService::kMaxHeadBytes + SignInService::kMaxBodyBytes + kFirstRead)
{
}

Session::~Session()
{
    listener_.Ended(this, address_);
}

void Session::Run()
{
    net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] { self->Wait(); });
}

void Session::StopSoon()
{
    net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        if (!self->busy_)
            self->Abort();
    });
}

void Session::Evict()
{
    net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] { self->Abort(); });
}

// The TLS state (some 70 KiB with its buffers) is made only once the client has sent
// something: a connection that stays silent costs a socket and a timer.
void Session::Wait()
{
    if (listener_.Stopping())
        return Abort();
    // The handshake and the head of the first request are bound together, from here; the
    // first byte must come sooner while the connection table is nearly full.
    const auto start = std::chrono::steady_clock::now();
    headDeadline_ = start + listener_.Options().headTimeout;
    firstByte_.expires_at(std::min(headDeadline_, start + listener_.FirstByteTimeout()));
    firstByte_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // A first byte that came as the timer ran out has begun the handshake: it stands.
        if (!ec && !self->stream_)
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

void Session::Handshake()
{
    stream_.emplace(std::move(tcp_), listener_.Tls());
    Tcp().expires_at(headDeadline_);
    stream_->async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->Abort();
            self->ReadHead();
        });
}

void Session::ReadHead()
{
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(SignInService::kMaxHeadBytes));
    parser_->body_limit(SignInService::kMaxBodyBytes);
    http::async_read_header(*stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

void Session::OnHead(beast::error_code ec)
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
    const auto expect = fields[http::field::expect];
    if (beast::iequals(expect, "100-continue") && fields.version() == 11) {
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

void Session::ReadBody()
{
    Tcp().expires_after(listener_.Options().headTimeout);
    http::async_read(*stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->Failed(ec);
            self->OnRequest();
        });
}

// A request that could not be read: a clear refusal for what the parser rejected, silence
// for a connection that went away or ran out of time.
void Session::Failed(beast::error_code ec)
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

void Session::Refuse(http::status status, std::string_view what)
{
    // The client's endpoint answers in the client's reply form, with no wait.
    const bool enter = View(parser_->get().target()).substr(0, kEnterPath.size()) == kEnterPath;
    busy_ = true;
    keepAlive_ = false;
    head_ = false;
    linger_ = true;
    Respond(Reply(
        status, enter ? "0|Refused: " + std::string(what) : std::string(what) + "\n", kTextPlain));
}

void Session::OnRequest()
{
    unproven = false; // a whole request: this connection is no longer a candidate for eviction
    busy_ = true;
    request_ = parser_->release();
    parser_.reset();
    keepAlive_ = request_.keep_alive();
    head_ = request_.method() == http::verb::head;
    linger_ = false;

    const bool enter
        = request_.method() == http::verb::post && View(request_.target()) == kEnterPath;
    if (enter
        && listener_.RunHooks(
            request_.body(), [self = shared_from_this()](std::optional<RawReply> reply) {
                net::post(self->firstByte_.get_executor(),
                    [self, reply = std::move(reply)]() mutable { self->Hooked(std::move(reply)); });
            }))
        return;
    Respond(listener_.Answer(request_, address_));
}

void Session::Hooked(std::optional<RawReply> reply)
{
    if (!reply)
        return Respond(listener_.Answer(request_, address_));
    Response response { static_cast<http::status>(reply->status), 11 };
    response.set(http::field::content_type, reply->contentType);
    response.body() = std::move(reply->body);
    Respond(std::move(response));
}

void Session::Respond(Response response)
{
    listener_.AddHeaders(response);
    const bool keepAlive = keepAlive_ && !stopping_ && !listener_.Stopping();
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (head_)
        response.body().clear(); // Content-Length still tells the size of the GET's body
    auto shared = std::make_shared<Response>(std::move(response));
    Tcp().expires_after(listener_.Options().headTimeout);
    http::async_write(*stream_, *shared,
        [self = shared_from_this(), shared, keepAlive](beast::error_code ec, std::size_t) {
            self->busy_ = false;
            if (ec)
                return self->Abort();
            if (self->linger_) {
                self->lingerDeadline_ = std::chrono::steady_clock::now() + kLingerTime;
                return self->Linger();
            }
            if (!keepAlive)
                return self->Shutdown();
            self->WaitForNext();
        });
}

// Between requests: the next one must begin within the idle bound, and its head then has the
// full head bound from its first byte.
void Session::WaitForNext()
{
    request_ = {};
    if (stopping_)
        return Abort();
    if (buffer_.size() > 0) {
        Tcp().expires_after(listener_.Options().headTimeout);
        return ReadHead();
    }
    buffer_.shrink_to_fit(); // an idle connection keeps no buffer it does not need
    Tcp().expires_after(listener_.Options().idleTimeout);
    stream_->async_read_some(buffer_.prepare(kFirstRead),
        [self = shared_from_this()](beast::error_code ec, std::size_t read) {
            if (ec)
                return self->Abort();
            self->buffer_.commit(read);
            self->Tcp().expires_after(self->listener_.Options().headTimeout);
            self->ReadHead();
        });
}

void Session::Linger()
{
    buffer_.clear();
    if (lingered_ >= kLingerBytes || stopping_)
        return Abort();
    Tcp().expires_at(lingerDeadline_);
    stream_->async_read_some(buffer_.prepare(kFirstRead),
        [self = shared_from_this()](beast::error_code ec, std::size_t read) {
            if (ec)
                return self->Abort();
            self->lingered_ += read;
            self->Linger();
        });
}

void Session::Shutdown()
{
    Tcp().expires_after(kShutdownTime);
    stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->Abort(); });
}

void Session::Abort()
{
    beast::error_code ignored;
    firstByte_.cancel();
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
}

} // namespace quorell
