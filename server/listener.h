#pragma once

#include "server/connections.h"
#include "server/http.h"
#include "server/options.h"
#include "server/session.h"
#include "server/workers.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace quorell {

// Listens and accepts: each connection admitted to the table (which the listener owns and
// every session reports to) and handed to a session of its own; the rest is theirs.
class Listener {
public:
    Listener(const ServiceOptions &options, Workers &workers, SessionParts parts);
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds and listens, then accepts on the first worker, each connection handed to the next
    // worker in turn; empty, or which step failed and why.
    std::string Start();
    // No connection is accepted from here on; those accepted are the table's to stop.
    void StopAccepting();
    int Port() const { return port_; }
    ConnectionTable &Table() { return *table_; }

private:
    std::string Listen();
    void Accept();
    void OnAccept(beast::error_code ec, ConnectionSocket socket);
    void Log(const std::string &line) const;

    const ServiceOptions &options_;
    Workers &workers_;
    const SessionParts parts_;
    const std::shared_ptr<ConnectionTable> table_;
    tcp::acceptor acceptor_;
    net::steady_timer acceptPause_;
    int port_ = 0;
};

} // namespace quorell
