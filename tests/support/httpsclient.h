#pragma once

// A small HTTPS client for the service's tests: one TLS connection to 127.0.0.1 that verifies
// the test CA, over which a test sends a request built from parts or as raw bytes (for what no
// ordinary client would send) and reads the reply with Beast's parser. Every step has a
// deadline, so a server that misbehaves fails a test instead of hanging it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorell::test {

struct HttpsReply {
    std::string error; // empty when a reply was read
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names; repeats joined by ", "
    std::string body;

    bool ok() const { return error.empty(); }
    std::string Header(const std::string &lowerName) const
    {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The bytes of an HTTP/1.1 request with a Host header and, when there is a body, its
// Content-Length.
inline std::string RequestBytes(std::string_view method, std::string_view target,
    const HttpHeaders &headers = {}, std::string_view body = {}, std::string_view host = {})
{
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bytes += "Host: " + (host.empty() ? std::string("127.0.0.1") : std::string(host)) + "\r\n";
    for (const auto &[name, value] : headers)
        bytes += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST")
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return bytes + "\r\n" + std::string(body);
}

class HttpsConnection {
public:
    // source: the local address to connect from (any of 127.0.0.0/8), so that a test can stand
    // for another client address; empty for the system's choice.
    HttpsConnection(int port, const std::string &caFile,
        std::chrono::milliseconds timeout = std::chrono::seconds(20),
        const std::string &source = {})
        : port_(port)
        , timeout_(timeout)
        , source_(source)
        , tls_(boost::asio::ssl::context::tls_client)
    {
        boost::beast::error_code ec;
        tls_.load_verify_file(caFile, ec);
        tls_.set_verify_mode(boost::asio::ssl::verify_peer);
        if (ec)
            error_ = "cannot load " + caFile + ": " + ec.message();
    }
    HttpsConnection(const HttpsConnection &) = delete;
    HttpsConnection &operator=(const HttpsConnection &) = delete;

    const std::string &Error() const { return error_; }
    // The TLS settings, for a test that offers other versions or suites: change them before
    // connecting, since a connection takes them when it is made.
    boost::asio::ssl::context &Tls() { return tls_; }
    std::string Protocol() { return SSL_get_version(stream_->native_handle()); }
    std::string Cipher() { return SSL_get_cipher_name(stream_->native_handle()); }

    // TCP connect and TLS handshake.
    bool Connect() { return ConnectTcp() && Handshake(); }

    bool ConnectTcp()
    {
        if (!error_.empty())
            return false;
        namespace net = boost::asio;
        boost::beast::error_code ec;
        stream_.emplace(io_, tls_);
        stream_->set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
        auto &tcp = boost::beast::get_lowest_layer(*stream_);
        const net::ip::tcp::endpoint server(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
        tcp.socket().open(server.protocol(), ec);
        if (!ec && !source_.empty())
            tcp.socket().bind({ net::ip::make_address(source_, ec), 0 }, ec);
        if (ec)
            return Fail("cannot open a socket", ec);
        tcp.expires_after(timeout_);
        tcp.async_connect(server, [&](boost::beast::error_code done) { ec = done; });
        Run();
        return !ec || Fail("connect", ec);
    }

    bool Handshake()
    {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(*stream_).expires_after(timeout_);
        handshaken_ = true;
        stream_->async_handshake(boost::asio::ssl::stream_base::client,
            [&](boost::beast::error_code done) { ec = done; });
        Run();
        return !ec || Fail("TLS handshake", ec);
    }

    bool Send(std::string_view bytes)
    {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(*stream_).expires_after(timeout_);
        boost::asio::async_write(*stream_, boost::asio::buffer(bytes.data(), bytes.size()),
            [&](boost::beast::error_code done, std::size_t) { ec = done; });
        Run();
        return !ec || Fail("write", ec);
    }

    // One reply; the body is read up to bodyLimit bytes.
    HttpsReply Read(std::size_t bodyLimit = 64 * 1024 * 1024)
    {
        namespace http = boost::beast::http;
        HttpsReply reply;
        http::response_parser<http::string_body> parser;
        parser.body_limit(bodyLimit);
        parser.header_limit(64 * 1024);
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(*stream_).expires_after(timeout_);
        http::async_read(*stream_, buffer_, parser,
            [&](boost::beast::error_code done, std::size_t) { ec = done; });
        Run();
        if (ec) {
            Fail("read", ec);
            reply.error = error_;
            return reply;
        }
        const auto &message = parser.get();
        reply.status = static_cast<int>(message.result_int());
        for (const auto &field : message) {
            std::string name(field.name_string());
            for (char &c : name)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            std::string &value = reply.headers[name];
            value += (value.empty() ? "" : ", ") + std::string(field.value());
        }
        reply.body = message.body();
        return reply;
    }

    HttpsReply Exchange(std::string_view request)
    {
        if (!Send(request)) {
            HttpsReply failed;
            failed.error = error_;
            return failed;
        }
        return Read();
    }

    // Waits up to `wait` for the server to end the connection; true when it did (a clean close
    // or a reset), false when it sent something or the wait ran out (which closes the
    // connection on this side).
    bool ClosedByServer(std::chrono::milliseconds wait)
    {
        boost::beast::error_code ec;
        char byte = 0;
        const auto done = [&](boost::beast::error_code result, std::size_t) { ec = result; };
        auto &tcp = boost::beast::get_lowest_layer(*stream_);
        tcp.expires_after(wait);
        if (handshaken_)
            stream_->async_read_some(boost::asio::buffer(&byte, 1), done);
        else
            tcp.async_read_some(boost::asio::buffer(&byte, 1), done);
        Run();
        return ec && ec != boost::beast::error::timeout;
    }

private:
    void Run()
    {
        io_.restart();
        io_.run();
    }

    bool Fail(const std::string &what, const boost::beast::error_code &ec)
    {
        error_ = what + ": " + ec.message();
        return false;
    }

    const int port_;
    const std::chrono::milliseconds timeout_;
    const std::string source_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
    boost::beast::flat_buffer buffer_;
    std::string error_;
    bool handshaken_ = false;
};

// One request over a fresh connection.
inline HttpsReply FetchOnce(int port, const std::string &caFile, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    HttpsConnection connection(port, caFile, timeout);
    if (!connection.Connect()) {
        HttpsReply failed;
        failed.error = connection.Error();
        return failed;
    }
    return connection.Exchange(request);
}

} // namespace quorell::test
