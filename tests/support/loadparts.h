#pragma once

// What the load generator's parts share (serviceload.cpp, serviceattacks.cpp): addresses,
// sockets bound to them, the attackers' TLS, and the few readings of a reply they make. Internal
// to quorell_testhttps: it includes Boost, which the tests that use the load do not.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace quorell::test::parts {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The code a sign-in page shows, from its data-code attribute.
inline std::string CodeOnPage(const std::string &page)
{
    const std::string marker = "data-code=\"";
    const std::size_t start = page.find(marker);
    if (start == std::string::npos)
        return {};
    const std::size_t end = page.find('"', start + marker.size());
    return end == std::string::npos
        ? std::string()
        : page.substr(start + marker.size(), end - start - marker.size());
}

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

// A socket bound to `source`, its port chosen only at connect, so that thousands of connections
// from one address do not run out of ports to bind.
inline bool OpenFrom(net::ip::tcp::socket &socket, const net::ip::address &source)
{
    boost::system::error_code ec;
    socket.open(net::ip::tcp::v4(), ec);
    if (ec)
        return false;
#ifdef IP_BIND_ADDRESS_NO_PORT
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
    socket.bind({ source, 0 }, ec);
    return !ec;
}

// For a socket that will never read what it is sent: a small receive window and an Ethernet's
// segment size, set before it connects, so that the sender's writes stall once a few tens of KiB
// wait unread, as they do across the Internet. Over loopback (segments of 64 KiB) the sender's
// buffer would first grow past a megabyte.
inline void NeverReading(net::ip::tcp::socket &socket)
{
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::receive_buffer_size(4096), ignored);
    const int segment = 1460;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

// An attacker's TLS: nothing checked, and TLS 1.2, so that the session is known once the
// handshake is done and every connection after the first can resume it.
inline void ResumingAttackerTls(net::ssl::context &tls)
{
    tls.set_verify_mode(net::ssl::verify_none);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_CLIENT);
}

// One connection of a spread attack: from an address of its own, resuming the attack's one TLS
// session once there is one, it sends all its requests in one write and reads until ReadOn()
// has enough.
class ResumedRequests : public std::enable_shared_from_this<ResumedRequests> {
public:
    virtual ~ResumedRequests() = default;

    void Start(const net::ip::tcp::endpoint &server, const net::ip::address &source)
    {
        if (!OpenFrom(stream_.next_layer(), source))
            return Failed();
        if (session_ != nullptr)
            SSL_set_session(stream_.native_handle(), session_);
        stream_.next_layer().async_connect(
            server, [self = shared_from_this()](boost::system::error_code connected) {
                if (connected)
                    return self->Failed();
                self->stream_.async_handshake(
                    net::ssl::stream_base::client, [self](boost::system::error_code shaken) {
                        if (shaken)
                            return self->Failed();
                        if (self->session_ == nullptr)
                            self->session_ = SSL_get1_session(self->stream_.native_handle());
                        net::async_write(self->stream_, net::buffer(self->request_),
                            [self](boost::system::error_code written, std::size_t) {
                                if (written)
                                    return self->Failed();
                                self->Read();
                            });
                    });
            });
    }

protected:
    ResumedRequests(net::io_context &io, net::ssl::context &tls, SSL_SESSION *&session,
        std::string request, std::function<void()> done)
        : stream_(io, tls)
        , session_(session)
        , request_(std::move(request))
        , done_(std::move(done))
    {
    }

    // Given what has been read (seen_) when a read ended with ec: whether to read on. When not,
    // it has counted the connection and closed it.
    virtual bool ReadOn(boost::system::error_code ec) = 0;
    // Counts a connection that could not be made or broke, and closes it.
    virtual void Failed() = 0;

    void Close()
    {
        // Marked as shut down, so that OpenSSL keeps the shared session resumable: a session
        // whose connection ends without it is taken out of use.
        SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
        if (auto done = std::exchange(done_, nullptr))
            done();
    }

    std::string seen_;

private:
    void Read()
    {
        stream_.async_read_some(net::buffer(chunk_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t read) {
                self->seen_.append(self->chunk_.data(), read);
                if (self->ReadOn(ec))
                    self->Read();
            });
    }

    TlsStream stream_;
    SSL_SESSION *&session_;
    const std::string request_;
    std::function<void()> done_;
    std::array<char, 16 * 1024> chunk_ {};
};

// 127.<second>.x.y, the n-th of a kind: 250 to a /24, so that no address ends in 0 or 255.
inline net::ip::address_v4 NthAddress(std::uint32_t second, int n)
{
    const auto index = static_cast<std::uint32_t>(n);
    return net::ip::make_address_v4(
        0x7f000000u | (second << 16u) | ((index / 250) << 8u) | (index % 250 + 1));
}

inline net::ip::tcp::endpoint Server(int port)
{
    return { net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port) };
}

// Whether `seen` holds a whole reply (head and Content-Length body) from its start; its size.
inline std::size_t WholeReply(const std::string &seen)
{
    const std::size_t headEnd = seen.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return 0;
    std::size_t length = 0;
    std::string head = seen.substr(0, headEnd);
    for (char &c : head)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field != std::string::npos)
        length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    const std::size_t whole = headEnd + 4 + length;
    return seen.size() >= whole ? whole : 0;
}

// A random code of the issued shape, "abcd-12345678".
inline std::string RandomCode(std::mt19937_64 &random)
{
    std::string code;
    for (int i = 0; i < 4; ++i)
        code += static_cast<char>('a' + random() % 26);
    code += '-';
    for (int i = 0; i < 8; ++i)
        code += static_cast<char>('0' + random() % 10);
    return code;
}

inline std::string RandomHex(std::mt19937_64 &random, int digits)
{
    std::string hex;
    for (int i = 0; i < digits; ++i)
        hex += "0123456789abcdef"[random() % 16];
    return hex;
}

// A sign-in of the client's form for a code: it passes every check but the code's.
inline std::string GuessBody(std::mt19937_64 &random)
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return "dqrl=" + RandomCode(random) + "%2C2%2C4C4C4544-0042-3510-8052-B4C04F4B4E32%2C"
        + RandomHex(random, 40) + "%2CS3X9NX0T123456&v=1.5&ts=" + std::to_string(now)
        + "&crc=1A2B3C4D&mp=" + RandomHex(random, 40);
}

inline std::size_t Count(const std::string &text, std::string_view what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++count;
    return count;
}

} // namespace quorell::test::parts
