#pragma once

#include "server/connections.h"
#include "server/http.h"
#include "server/options.h"
#include "server/parser.h"
#include "server/tlssocket.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorell {

class Answerer;

// What a connection works with, handed over by the listener that accepted it; all of it outlives
// the connection: the answers, the TLS context and the options.
struct SessionParts {
    Answerer &answerer;
    ssl::context &tls;
    const ServiceOptions &options;
};

// One connection: the TLS handshake, then requests one after another while the client keeps
// the connection open, each read by a RequestParser and answered by the Answerer. Its steps run
// on the connection's executor, one at a time, each under a deadline. It tells its seat in the
// table what it is doing (how much of a body has come, and when a reply waits on a client that
// reads nothing), and the table reaches it only as an Occupant. Between requests it holds no
// buffer: the request's, the reply's and OpenSSL's are made when bytes come and given back when
// they are done.
class Session final : public Occupant, public std::enable_shared_from_this<Session> {
public:
    Session(SessionParts parts, ConnectionSocket socket, std::unique_ptr<Seat> seat);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void Run();
    // From the table's stop: a connection between requests closes now, one with a request in
    // hand after answering it.
    void StopSoon() override;
    // Closes the connection to make room for a newcomer: now, or after the reply being made,
    // which then closes it (a reply that waits on a client that reads nothing is cut).
    void Evict() override;

private:
    using Clock = std::chrono::steady_clock;
    using Next = void (Session::*)();

    void Handshake();
    void StartRequest();
    void Parse();
    void ReadMore();
    void OnHead();
    void OnRequest();
    void Respond(Response response);
    void WriteReply();
    void AfterReply();
    // Between requests: the next one must begin within the idle bound, and its head then has
    // the full head bound from its first byte.
    void WaitForNext();
    void NextRequest();
    void Linger();
    void Shutdown();
    void DrainAfterShutdown();

    // A request that could not be read: refused when the parser rejected it, else closed.
    void RefuseOrClose(beast::error_code ec, const char *step);
    void Refuse(http::status status, std::string_view what);
    // Closes the connection after a failed step, saying which in the connection log.
    void CloseAfter(beast::error_code ec, const char *step);
    void Abort();

    // Takes up `next` once the socket can be read (or written); a step that OpenSSL says must
    // wait for the other way waits for that.
    void Await(TlsSocket::Step step, Next next);
    void AwaitSocket(tcp::socket::wait_type what, Next next);
    // The step's deadline: the one timer looks again when it fires, so that moving a deadline
    // later costs nothing.
    void Deadline(Clock::time_point at);
    void OnTimer();
    void Report(ConnectionPhase phase);
    const std::string &Address() const { return seat_->Address(); }

    static constexpr std::size_t kFirstRead = 1024;
    static constexpr std::size_t kReadSize = 4096;

    const SessionParts parts_;
    TlsSocket tls_;
    ConnectionTimer timer_;
    Clock::time_point deadline_;
    Clock::time_point timerAt_; // when the timer is set to fire, while it is
    bool timerSet_ = false;
    Clock::time_point headDeadline_; // of the handshake and the first request's head
    const char *step_ = "wait for the first byte"; // what a deadline that runs out ends
    const std::unique_ptr<Seat> seat_;
    ConnectionPhase phase_ = ConnectionPhase::Silent;
    bool served_ = false; // a whole request has been read
    std::size_t bodyRead_ = 0; // bytes come since the head, while a body is read
    std::size_t emptyLines_ = 0; // bytes of empty lines before the request line
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    bool headChecked_ = false;
    Request request_;
    std::string reply_; // the reply's bytes, and how many have gone
    std::size_t replied_ = 0;
    Clock::time_point lingerDeadline_;
    std::size_t lingered_ = 0;
    bool busy_ = false; // a request is being answered
    bool stopping_ = false;
    bool closed_ = false;
    bool keepAlive_ = false;
    bool head_ = false;
    bool linger_ = false;
};

} // namespace quorell
