#pragma once

#include "server/limits.h"
#include "server/routes.h"
#include "server/service.h"
#include "server/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorell {

// Accepts connections and keeps their table: admission per address and in all, room made by
// closing the longest-unproven connection when the table is full, memory handed back after a
// burst, and a stop that lets requests in flight finish. Owned by SignInService.
class Listener {
public:
    explicit Listener(SignInService &service);
    ~Listener() { Stop(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds, listens and starts the serving threads; empty, or why not.
    std::string Start();
    void Stop();
    int Port() const { return port_; }

    // For the sessions.
    const ServiceOptions &Options() const { return options_; }
    ssl::context &Tls() { return tls_; }
    bool Stopping() const { return stopping_; }
    // How long a new connection may take to send its first byte.
    std::chrono::steady_clock::duration FirstByteTimeout() const;
    // The routes' answer, as a response, with the headers every reply carries.
    Response Answer(const Request &request, const std::string &address);
    void AddHeaders(Response &response) const;
    // When a test has hooked the client's endpoint: runs the hooks on a thread apart, then
    // `done` with the reply to send (none: the routes answer). False when nothing is hooked.
    bool RunHooks(const std::string &body, std::function<void(std::optional<RawReply> reply)> done);
    void Ended(Session *session, const std::string &address);

private:
    bool Listen(std::string &error);
    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    bool EvictLongestUnproven();

    SignInService &service_;
    const ServiceOptions &options_;
    ConnectionLimiter connections_;
    AttemptLimiter attempts_;
    Routes routes_;
    const std::string hsts_;
    ssl::context tls_ { ssl::context::tls_server };
    std::atomic<bool> stopping_ { false };
    int port_ = 0;

    std::mutex sessionsMutex_;
    std::condition_variable sessionsEnded_;
    std::unordered_map<Session *, std::weak_ptr<Session>> sessions_;
    std::size_t peakSessions_ = 0; // since memory was last handed back

    // Destroyed before the members above: the sessions it may still hold use them as they go.
    net::io_context io_;
    tcp::acceptor acceptor_;
    net::steady_timer acceptPause_;
    std::vector<std::thread> threads_;
    // The hooks run here, so a test's slow override never holds a thread that serves. Made
    // with the first hooked request: a service with no hook runs no thread for them. Destroyed
    // before io_, since a hook still queued holds its session.
    std::mutex hooksMutex_;
    std::unique_ptr<net::thread_pool> hooks_;
};

} // namespace quorell
