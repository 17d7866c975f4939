#include "server/session.h"

#include "server/answers.h"
#include "server/routes.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quorell {
namespace {

// After an error reply to a request that was not read to its end, what the client still sends
// is read and dropped for a while (from the refusal, however the bytes trickle in): closing
// with unread data would reset the connection, and the reset can overtake the reply. The same
// after close_notify, once the reply is out.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kShutdownTime = std::chrono::seconds(2);
// How long a request under way when the service stops may take to come whole and be answered:
// within the service's own bound on a stop.
constexpr auto kDrainTime = std::chrono::seconds(4);

// A message's bytes as Beast's serializer writes them.
template <class Message> void Serialize(Message &message, std::string &into)
{
    http::serializer<Message::is_request::value, typename Message::body_type> serializer(message);
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](beast::error_code &, const auto &buffers) {
            std::size_t size = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                into.append(static_cast<const char *>(buffer.data()), buffer.size());
                size += buffer.size();
            }
            serializer.consume(size);
        });
    }
}

} // namespace

Session::Session(SessionParts parts, ConnectionSocket socket, std::unique_ptr<Seat> seat)
    : parts_(parts)
    , tls_(std::move(socket))
    , timer_(tls_.Socket().get_executor())
    , seat_(std::move(seat))
    // Room for a whole head and a whole body; a client that sends more in one go is refused.
    , buffer_(kMaxHeadBytes + kMaxBodyBytes + kFirstRead)
{
}

// The TLS state is made only once the client has sent something: a connection that stays
// silent costs a socket and a timer. The handshake and the head of the first request are bound
// together, from here; the first byte must come sooner while the connection table is nearly full.
void Session::Run()
{
    net::dispatch(timer_.get_executor(), [self = shared_from_this()] {
        const auto start = Clock::now();
        self->headDeadline_ = start + self->parts_.options.headTimeout;
        const auto firstByte = self->seat_->FirstByteTimeout();
        self->Deadline(
            firstByte ? std::min(self->headDeadline_, start + *firstByte) : self->headDeadline_);
        self->AwaitSocket(tcp::socket::wait_read, &Session::Handshake);
    });
}

// A request in hand, read whole or under way, is answered first (its reply closes the
// connection), within the drain's bound; a connection with nothing of a request closes now.
void Session::StopSoon()
{
    net::dispatch(timer_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        const bool begun = self->parser_ && (self->parser_->got_some() || self->buffer_.size() > 0);
        const bool reading
            = self->phase_ == ConnectionPhase::Head || self->phase_ == ConnectionPhase::Body;
        if (self->busy_ || (reading && begun)) {
            self->Deadline(std::min(self->deadline_, Clock::now() + kDrainTime));
            return;
        }
        if (self->step_ == nullptr)
            return; // lingering or shutting down already, under a bound of its own
        self->Abort();
    });
}

// Chosen by the table: it goes now, or after the reply being made (which then closes it); a
// reply the client reads none of is cut.
void Session::Evict()
{
    net::dispatch(timer_.get_executor(), [self = shared_from_this()] {
        if (self->busy_ && self->phase_ != ConnectionPhase::Unread) {
            self->stopping_ = true;
            return;
        }
        self->Abort();
    });
}

void Session::Report(ConnectionPhase phase)
{
    phase_ = phase;
    served_ = served_ || phase == ConnectionPhase::Answering;
    seat_->Report(phase, served_);
}

void Session::Deadline(Clock::time_point at)
{
    deadline_ = at;
    if (timerSet_ && timerAt_ <= at)
        return; // it fires sooner, and looks again then
    timerSet_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec != net::error::operation_aborted)
            self->OnTimer();
    });
}

void Session::OnTimer()
{
    timerSet_ = false;
    if (closed_)
        return;
    if (Clock::now() < deadline_)
        return Deadline(deadline_);
    if (step_ == nullptr)
        return Abort();
    CloseAfter(net::error::timed_out, step_);
}

void Session::Await(TlsSocket::Step step, Next next)
{
    AwaitSocket(
        step == TlsSocket::Step::WantWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
        next);
}

void Session::AwaitSocket(tcp::socket::wait_type what, Next next)
{
    tls_.Socket().async_wait(what, [self = shared_from_this(), next](beast::error_code ec) {
        if (self->closed_)
            return;
        if (ec)
            return self->step_ != nullptr ? self->CloseAfter(ec, self->step_) : self->Abort();
        (self.get()->*next)();
    });
}

void Session::Handshake()
{
    beast::error_code ec;
    if (!tls_.Started()) {
        Report(ConnectionPhase::Handshaking);
        step_ = "handshake";
        Deadline(headDeadline_);
        if (!tls_.Start(parts_.tls.native_handle(), ec))
            return CloseAfter(ec, step_);
    }
    switch (const TlsSocket::Step step = tls_.Handshake(ec)) {
    case TlsSocket::Step::Done:
        return StartRequest();
    case TlsSocket::Step::WantRead:
    case TlsSocket::Step::WantWrite:
        return Await(step, &Session::Handshake);
    case TlsSocket::Step::Closed:
    case TlsSocket::Step::Failed:
        break;
    }
    CloseAfter(ec ? ec : beast::error_code(net::error::eof), step_);
}

void Session::StartRequest()
{
    // Nothing of it read, it waits as an idle connection does, for the table.
    Report(buffer_.size() > 0 ? ConnectionPhase::Head : ConnectionPhase::Idle);
    step_ = "read the request head";
    emptyLines_ = 0;
    parser_.emplace(buffer_);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(kMaxBodyBytes);
    headChecked_ = false;
    Parse();
}

// What has been read goes to the parser; more is read when it wants more.
void Session::Parse()
{
    for (;;) {
        if (!headChecked_ && parser_->is_header_done()) {
            headChecked_ = true;
            return OnHead();
        }
        if (parser_->is_done())
            return OnRequest();
        if (!parser_->got_some() && buffer_.size() > 0) {
            // RFC 9112 2.2: empty lines before the request line are ignored, counted with its
            // head.
            const std::string_view bytes(
                static_cast<const char *>(buffer_.data().data()), buffer_.size());
            const std::size_t empty = EmptyLinesBefore(bytes);
            buffer_.consume(empty);
            emptyLines_ += empty;
            if (emptyLines_ > kMaxHeadBytes)
                return RefuseOrClose(http::error::header_limit, step_);
            if (bytes.substr(empty) == "\r")
                return ReadMore();
        }
        if (buffer_.size() == 0)
            return ReadMore();
        beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more)
            return RefuseOrClose(ec, step_);
        if (used == 0)
            return ReadMore();
    }
}

void Session::ReadMore()
{
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0)
        return RefuseOrClose(http::error::buffer_overflow, step_);
    const auto into = buffer_.prepare(std::min(kReadSize, room));
    std::size_t read = 0;
    beast::error_code ec;
    switch (const TlsSocket::Step step = tls_.Read(into.data(), into.size(), read, ec)) {
    case TlsSocket::Step::Done:
        buffer_.commit(read);
        if (phase_ == ConnectionPhase::Body)
            seat_->ReportBody(bodyRead_ += read);
        else if (phase_ != ConnectionPhase::Head)
            Report(ConnectionPhase::Head);
        return Parse();
    case TlsSocket::Step::WantRead:
    case TlsSocket::Step::WantWrite:
        return Await(step, &Session::ReadMore);
    case TlsSocket::Step::Closed:
        // The client closing before a request has begun has not failed: between requests
        // however it closes, before the first only with close_notify.
        if (!parser_->got_some() && (served_ || !ec))
            return Abort();
        return CloseAfter(ec ? ec : beast::error_code(http::error::partial_message), step_);
    case TlsSocket::Step::Failed:
        break;
    }
    CloseAfter(ec, step_);
}

void Session::OnHead()
{
    // What RFC 9112 refuses gets 400 and the connection closed.
    if (const std::string_view wrong = CheckHead(parser_->get()); !wrong.empty())
        return Refuse(http::status::bad_request, wrong);
    const auto &fields = parser_->get();
    // The body has a bound of its own, from the end of the head; the table hears how fast it
    // comes.
    step_ = "read the request body";
    parser_->eager(true);
    if (!parser_->is_done()) {
        Report(ConnectionPhase::Body);
        seat_->ReportBody(bodyRead_ = buffer_.size());
    }
    if (beast::iequals(fields[http::field::expect], "100-continue") && fields.version() == 11
        && !parser_->is_done()) {
        http::response<http::empty_body> interim(http::status::continue_, 11);
        reply_.clear();
        Serialize(interim, reply_);
        replied_ = 0;
        step_ = "write 100 Continue";
        Deadline(Clock::now() + parts_.options.headTimeout);
        return WriteReply();
    }
    Deadline(Clock::now() + parts_.options.headTimeout);
    Parse();
}

// A request that could not be read: a clear refusal for what the parser rejected, silence
// for a connection that went away or ran out of time.
void Session::RefuseOrClose(beast::error_code ec, const char *step)
{
    const bool parseError
        = ec.category() == http::make_error_code(http::error::need_more).category()
        && ec != http::error::end_of_stream && ec != http::error::partial_message;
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
    Report(ConnectionPhase::Answering);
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
    // connection's executor.
    std::optional<Response> answer
        = parts_.answerer.Answer(request_, Address(), [self = shared_from_this()](Response later) {
              net::post(self->timer_.get_executor(),
                  [self, later = std::move(later)]() mutable { self->Respond(std::move(later)); });
          });
    if (answer)
        Respond(std::move(*answer));
}

void Session::Respond(Response response)
{
    if (closed_)
        return;
    keepAlive_ = keepAlive_ && !stopping_;
    response.keep_alive(keepAlive_);
    response.prepare_payload();
    if (head_)
        response.body().clear(); // Content-Length still tells the size of the GET's body
    reply_.clear();
    Serialize(response, reply_);
    replied_ = 0;
    step_ = "write the reply";
    Deadline(Clock::now() + parts_.options.headTimeout);
    WriteReply();
}

void Session::WriteReply()
{
    while (replied_ < reply_.size()) {
        std::size_t written = 0;
        beast::error_code ec;
        const TlsSocket::Step step
            = tls_.Write(reply_.data() + replied_, reply_.size() - replied_, written, ec);
        if (step == TlsSocket::Step::Done) {
            replied_ += written;
            // The client reads again.
            if (phase_ == ConnectionPhase::Unread)
                Report(busy_ ? ConnectionPhase::Answering : ConnectionPhase::Body);
            continue;
        }
        // The reply waits until the client reads: the table hears that it reads nothing.
        if (step == TlsSocket::Step::WantWrite && phase_ != ConnectionPhase::Unread)
            Report(ConnectionPhase::Unread);
        if (step == TlsSocket::Step::WantRead || step == TlsSocket::Step::WantWrite)
            return Await(step, &Session::WriteReply);
        busy_ = false;
        return CloseAfter(ec ? ec : beast::error_code(net::error::broken_pipe), step_);
    }
    if (!busy_) {
        // 100 Continue has gone: the body follows.
        step_ = "read the request body";
        Deadline(Clock::now() + parts_.options.headTimeout);
        return Parse();
    }
    AfterReply();
}

void Session::AfterReply()
{
    busy_ = false;
    std::string().swap(reply_);
    if (linger_ || !keepAlive_)
        Report(ConnectionPhase::Leaving);
    if (linger_) {
        lingerDeadline_ = Clock::now() + kLingerTime;
        return Linger();
    }
    if (!keepAlive_)
        return Shutdown();
    WaitForNext();
}

void Session::WaitForNext()
{
    request_ = {};
    if (stopping_)
        return Abort();
    if (buffer_.size() > 0 || tls_.Buffered()) {
        Deadline(Clock::now() + parts_.options.headTimeout);
        // Taken up from the event loop, not from here: a pipeline of a thousand requests read
        // in one go would otherwise answer each one a few frames deeper in the stack.
        return net::post(timer_.get_executor(), [self = shared_from_this()] {
            if (!self->closed_)
                self->StartRequest();
        });
    }
    buffer_.shrink_to_fit(); // an idle connection keeps no buffer it does not need
    Report(ConnectionPhase::Idle);
    step_ = "wait for the next request";
    Deadline(Clock::now() + parts_.options.idleTimeout);
    AwaitSocket(tcp::socket::wait_read, &Session::NextRequest);
}

void Session::NextRequest()
{
    Deadline(Clock::now() + parts_.options.headTimeout);
    StartRequest();
}

void Session::Linger()
{
    buffer_.clear();
    if (lingered_ >= kLingerBytes || stopping_)
        return Abort();
    step_ = nullptr;
    Deadline(lingerDeadline_);
    const auto into = buffer_.prepare(kFirstRead);
    std::size_t read = 0;
    beast::error_code ec;
    switch (const TlsSocket::Step step = tls_.Read(into.data(), into.size(), read, ec)) {
    case TlsSocket::Step::Done:
        lingered_ += read;
        return Linger();
    case TlsSocket::Step::WantRead:
    case TlsSocket::Step::WantWrite:
        return Await(step, &Session::Linger);
    case TlsSocket::Step::Closed:
    case TlsSocket::Step::Failed:
        break;
    }
    Abort();
}

// close_notify, then what the client still sends is read and dropped for a while, so that
// closing does not reset the connection under the reply.
void Session::Shutdown()
{
    step_ = nullptr;
    Deadline(Clock::now() + kShutdownTime);
    beast::error_code ec;
    switch (const TlsSocket::Step step = tls_.Shutdown(ec)) {
    case TlsSocket::Step::Done: {
        beast::error_code ignored;
        tls_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
        lingered_ = 0;
        return DrainAfterShutdown();
    }
    case TlsSocket::Step::WantRead:
    case TlsSocket::Step::WantWrite:
        return Await(step, &Session::Shutdown);
    case TlsSocket::Step::Closed:
    case TlsSocket::Step::Failed:
        break;
    }
    Abort();
}

void Session::DrainAfterShutdown()
{
    char dropped[1024];
    for (;;) {
        beast::error_code ec;
        const std::size_t read = tls_.Socket().read_some(net::buffer(dropped), ec);
        if (ec == net::error::would_block)
            return AwaitSocket(tcp::socket::wait_read, &Session::DrainAfterShutdown);
        lingered_ += read;
        if (ec || lingered_ >= kLingerBytes)
            return Abort();
    }
}

void Session::CloseAfter(beast::error_code ec, const char *step)
{
    if (const ServiceOptions::Log &log = parts_.options.connectionLog)
        log(Address() + ": " + step + ": " + ec.message());
    Abort();
}

void Session::Abort()
{
    if (std::exchange(closed_, true))
        return;
    timer_.cancel();
    tls_.Close();
}

} // namespace quorell
