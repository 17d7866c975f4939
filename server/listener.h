#pragma once

#include "server/http.h"
#include "server/limits.h"
#include "server/options.h"
#include "server/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorell {

class Answerer;

// Accepts connections and keeps their table: admission per address and in all, room made for a
// newcomer when the table is full, memory handed back after a burst, and a stop that lets
// requests in flight finish. What a connection does with its
// requests is the session's and the answerer's; the listener is given what it hands them.
class Listener {
public:
    Listener(const ServiceOptions &options, ssl::context &tls, Answerer &answerer);
    ~Listener() { Stop(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds, listens and starts the serving threads; empty, or which step failed and why.
    std::string Start();
    void Stop();
    int Port() const { return port_; }

    // For the sessions.
    bool Stopping() const { return stopping_; }
    // How long a new connection may take to send its first byte.
    std::chrono::steady_clock::duration FirstByteTimeout() const;
    void Ended(Session *session, const std::string &address);

private:
    std::string Listen();
    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    bool MakeRoom();
    void Log(const std::string &line) const;

    const ServiceOptions &options_;
    ssl::context &tls_;
    Answerer &answerer_;
    ConnectionLimiter connections_;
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
};

} // namespace quorell
