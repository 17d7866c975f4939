#include "server/session.h"

#include "server/answers.h"
#include "server/routes.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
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

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
    beast::string_view value, beast::error_code &ec)
{
    if (++fields_ > kMaxHeaderFields) {
        ec = http::error::header_limit;
        return;
    }
    // A field's line ends at the first line feed after its name: a line after it that begins
    // with a blank or a tab is folded onto it, whatever the value (an empty one included, when
    // the value is the fold's alone and Beast hands it over as it stands in the bytes read).
    const auto *begin = static_cast<const char *>(source_.data().data());
    const char *end = begin + source_.size();
    const std::less<const char *> before;
    const char *named = nameString.data() + nameString.size();
    const bool inSource = !before(named, begin) && before(named, end);
    const char *lineEnd = inSource ? std::find(named, end, '\n') : end;
    const bool foldedHere
        = lineEnd != end && lineEnd + 1 != end && (lineEnd[1] == ' ' || lineEnd[1] == '\t');
    const bool copied
        = !value.empty() && (before(value.data(), begin) || !before(value.data(), end));
    if (!inSource || foldedHere || copied) {
        folded_ = true;
        ec = http::error::bad_value;
        return;
    }
    if (name == http::field::content_length
        && (std::exchange(sawLength_, true) || value.find(',') != beast::string_view::npos)) {
        ec = http::error::bad_content_length;
        return;
    }
    get().insert(name, nameString, value);
}

void RequestParser::ChunkCounter::operator()(
    std::uint64_t size, beast::string_view extensions, beast::error_code &ec)
{
    read += extensions.size() + std::min<std::uint64_t>(size, kMaxBodyBytes + 1);
    if (read > kMaxBodyBytes)
        ec = http::error::body_limit;
}

Session::Session(SessionParts parts, tcp::socket socket, std::unique_ptr<Seat> seat)
    : parts_(parts)
    , tcp_(std::move(socket))
    , firstByte_(tcp_.get_executor())
    , seat_(std::move(seat))
    // Room for a whole head and a whole body; a client that sends more in one go is refused.
    , buffer_(kMaxHeadBytes + kMaxBodyBytes + kFirstRead)
{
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
    net::dispatch(firstByte_.get_executor(), [self = shared_from_this()] {
        if (self->served_ && self->phase_ != ConnectionPhase::Idle) {
            self->seat_->Report(self->phase_); // not closing after all
            return;
        }
        self->Abort();
    });
}

void Session::Report(ConnectionPhase phase)
{
    phase_ = phase;
    served_ = served_ || phase == ConnectionPhase::Answering;
    seat_->Report(phase);
}

// The TLS state (some 70 KiB with its buffers) is made only once the client has sent
// something: a connection that stays silent costs a socket and a timer.
void Session::Wait()
{
    // The handshake and the head of the first request are bound together, from here; the
    // first byte must come sooner while the connection table is nearly full.
    const auto start = std::chrono::steady_clock::now();
    headDeadline_ = start + parts_.options.headTimeout;
    firstByte_.expires_at(std::min(headDeadline_, start + seat_->FirstByteTimeout()));
    firstByte_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // A first byte that came as the timer ran out has begun the handshake: it stands.
        if (!ec && !self->stream_)
            self->CloseAfter(net::error::timed_out, "wait for the first byte");
    });
    tcp_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->firstByte_.cancel();
            if (ec || !self->tcp_.socket().is_open())
                return self->CloseAfter(ec, "wait for the first byte");
            self->Handshake();
        });
}

void Session::Handshake()
{
    Report(ConnectionPhase::Handshaking);
    stream_.emplace(std::move(tcp_), parts_.tls);
    Tcp().expires_at(headDeadline_);
    stream_->async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->CloseAfter(ec, "handshake");
            self->ReadHead();
        });
}

void Session::ReadHead()
{
    Report(ConnectionPhase::Reading);
    parser_.emplace(buffer_);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(kMaxBodyBytes);
    http::async_read_header(*stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

void Session::OnHead(beast::error_code ec)
{
    if (ec)
        return RefuseOrClose(ec, "read the request head");
    // RFC 9112: a coding other than exactly "chunked" (or a list, or the field twice) gets
    // 400 and the connection closed, so that no one in front of the service reads the
    // request's end elsewhere than the service does.
    const auto &fields = parser_->get();
    // RFC 9112 3.2: an HTTP/1.1 request names its host once; any request at most once.
    const std::size_t hosts = fields.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && fields.version() >= 11))
        return Refuse(http::status::bad_request, hosts > 1 ? "Host given twice" : "no Host");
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
                    return self->CloseAfter(written, "write 100 Continue");
                self->ReadBody();
            });
        return;
    }
    ReadBody();
}

void Session::ReadBody()
{
    Tcp().expires_after(parts_.options.headTimeout);
    http::async_read(*stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->RefuseOrClose(ec, "read the request body");
            self->OnRequest();
        });
}

// A request that could not be read: a clear refusal for what the parser rejected, silence
// for a connection that went away or ran out of time.
void Session::RefuseOrClose(beast::error_code ec, const char *step)
{
    const bool parseError
        = ec.category() == http::make_error_code(http::error::need_more).category()
        && ec != http::error::end_of_stream && ec != http::error::partial_message;
    // A kept-open connection that the client closes between requests has not failed.
    if (ec == http::error::end_of_stream)
        return Abort();
    if (!parseError)
        return CloseAfter(ec, step);
    if (ec == http::error::header_limit)
        return Refuse(http::status::request_header_fields_too_large, "request head too large");
    if (ec == http::error::body_limit)
        return Refuse(http::status::payload_too_large, "request too large");
    if (ec == http::error::bad_content_length)
        return Refuse(http::status::bad_request, "malformed or repeated Content-Length");
    if (parser_->Folded())
        return Refuse(http::status::bad_request, "folded header line");
    Refuse(http::status::bad_request, "malformed request");
}

void Session::Refuse(http::status status, std::string_view what)
{
    if (const ServiceOptions::Log &log = parts_.options.connectionLog)
        log(Address() + ": refused (" + std::to_string(static_cast<int>(status))
            + "): " + std::string(what));
    // The client's endpoint answers in the client's reply form, with no wait.
    const bool enter = View(parser_->get().target()).substr(0, kEnterPath.size()) == kEnterPath;
    busy_ = true;
    keepAlive_ = false;
    // A HEAD is answered without a body, refused or not.
    head_ = parser_->get().method() == http::verb::head;
    linger_ = true;
    Respond(parts_.answerer.Refusal(status, what, enter));
}

void Session::OnRequest()
{
    Report(ConnectionPhase::Answering); // a whole request: no longer the first to make room
    busy_ = true;
    request_ = parser_->release();
    parser_.reset();
    keepAlive_ = request_.keep_alive();
    head_ = request_.method() == http::verb::head;
    linger_ = false;

    // A test's hook answers later, from a thread of its own: its answer is taken back onto this
    // connection's strand.
    std::optional<Response> answer
        = parts_.answerer.Answer(request_, Address(), [self = shared_from_this()](Response later) {
              net::post(self->firstByte_.get_executor(),
                  [self, later = std::move(later)]() mutable { self->Respond(std::move(later)); });
          });
    if (answer)
        Respond(std::move(*answer));
}

void Session::Respond(Response response)
{
    const bool keepAlive = keepAlive_ && !stopping_;
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (head_)
        response.body().clear(); // Content-Length still tells the size of the GET's body
    auto shared = std::make_shared<Response>(std::move(response));
    Tcp().expires_after(parts_.options.headTimeout);
    http::async_write(*stream_, *shared,
        [self = shared_from_this(), shared, keepAlive](beast::error_code ec, std::size_t) {
            self->busy_ = false;
            if (ec)
                return self->CloseAfter(ec, "write the reply");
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
        Tcp().expires_after(parts_.options.headTimeout);
        return ReadHead();
    }
    buffer_.shrink_to_fit(); // an idle connection keeps no buffer it does not need
    Tcp().expires_after(parts_.options.idleTimeout);
    Report(ConnectionPhase::Idle);
    stream_->async_read_some(buffer_.prepare(kFirstRead),
        [self = shared_from_this()](beast::error_code ec, std::size_t read) {
            // The client closing a kept-open connection between requests has not failed.
            if (ec == net::error::eof || ec == ssl::error::stream_truncated)
                return self->Abort();
            if (ec)
                return self->CloseAfter(ec, "wait for the next request");
            self->buffer_.commit(read);
            self->Tcp().expires_after(self->parts_.options.headTimeout);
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

void Session::CloseAfter(beast::error_code ec, const char *step)
{
    if (const ServiceOptions::Log &log = parts_.options.connectionLog)
        log(Address() + ": " + step + ": " + ec.message());
    Abort();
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
