#include "server/listener.h"

#include "server/limits.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace quorell {
namespace {

// Before accepting again after a failed accept (out of file descriptors, say).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The size of the byte array, 4 or 16, picks the AddressKey overload. An IPv4 client seen through
// an IPv6 socket still gets its IPv4 key, so it counts as the same address.
std::string KeyOf(const net::ip::address &address)
{
    if (address.is_v4())
        return AddressKey(address.to_v4().to_bytes());
    return AddressKey(address.to_v6().to_bytes());
}

} // namespace

// Options and workers are kept by reference and must outlive the listener. The pause timer takes
// its executor from acceptor_, which therefore has to be declared before it; the handlers of both
// then run on the same event loop.
Listener::Listener(const ServiceOptions &options, Workers &workers, SessionParts parts)
    : options_(options)
    , workers_(workers)
    , parts_(parts)
    , table_(std::make_shared<ConnectionTable>(
          options.connectionsPerAddress, options.maxConnections, options.connectionLog))
    , acceptor_(workers.First())
    , acceptPause_(acceptor_.get_executor())
{
}

std::string Listener::Start()
{
    if (std::string error = Listen(); !error.empty())
        return error;
    // Read back from the socket, because with port 0 in the options the system chooses the number.
    port_ = acceptor_.local_endpoint().port();
    Accept();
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
    // Holds ec by reference, so it reports the step that has just run. The close gets an error
    // code of its own, and a failed Listen leaves no socket open.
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
    // The new socket is tied to the executor of the next worker, while the handler runs on the
    // acceptor's own. The handler holds a bare this, so the listener must outlive a pending accept
    // or pause.
    acceptor_.async_accept(workers_.Next(),
        [this](beast::error_code ec, ConnectionSocket socket) { OnAccept(ec, std::move(socket)); });
}

void Listener::OnAccept(beast::error_code ec, ConnectionSocket socket)
{
    if (!acceptor_.is_open())
        return;
    if (ec) {
        Log("accept: " + ec.message());
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](beast::error_code waited) {
            if (!waited && acceptor_.is_open())
                Accept();
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::error_code unknown;
    const tcp::endpoint remote = socket.remote_endpoint(unknown);
    if (unknown) {
        // Reset between the handshake and the accept: it failed, and nothing was refused.
        Log("an address unknown: read its address: " + unknown.message());
        socket.close(ignored);
        return Accept();
    }
    const std::string address = KeyOf(remote.address());
    using Admission = ConnectionTable::Admission;
    Admission why = Admission::AddressFull;
    std::unique_ptr<Seat> seat = table_->Admit(address, why);
    if (seat == nullptr) {
        if (why != Admission::Stopping)
            Log(address + ": refused: "
                + (why == Admission::AddressFull ? "its address holds its connections"
                                                 : "the connection table is full"));
        socket.close(ignored);
        return Accept();
    }
    Seat &placed = *seat;
    auto session = std::make_shared<Session>(parts_, std::move(socket), std::move(seat));
    if (table_->Occupy(placed, session))
        session->Run();
    Accept();
}

void Listener::StopAccepting()
{
    // Asio sockets and timers may not be used from two threads at once, so the close is posted to
    // the loop that runs OnAccept. This call can return before the acceptor is closed.
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        acceptPause_.cancel();
    });
}

} // namespace quorell
