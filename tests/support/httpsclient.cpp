#include "httpsclient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <optional>

namespace quorell::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

class HttpsConnection::Impl {
public:
    Impl(int toPort, const std::string &caFile, std::chrono::milliseconds bound,
        const std::string &from)
        : port(toPort)
        , timeout(bound)
        , source(from)
        , tls(net::ssl::context::tls_client)
    {
        // A CA file that fails to load does not throw here: the text goes to error, and ConnectTcp
        // then refuses to start.
        beast::error_code ec;
        tls.load_verify_file(caFile, ec);
        tls.set_verify_mode(net::ssl::verify_peer);
        if (ec)
            error = "cannot load " + caFile + ": " + ec.message();
    }

    void Run()
    {
        // An io_context that has run out of work stays stopped; without restart(), a second run()
        // would return at once and leave its operation undone.
        io.restart();
        io.run();
    }

    bool Fail(const std::string &what, const beast::error_code &ec)
    {
        error = what + ": " + ec.message();
        return false;
    }

    beast::tcp_stream &Tcp() { return beast::get_lowest_layer(*stream); }

    const int port;
    const std::chrono::milliseconds timeout;
    const std::string source;
    // Declared before stream, so destroyed after it: the stream's socket belongs to this context.
    net::io_context io;
    net::ssl::context tls;
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    // Kept between reads, since one read may take in the start of the next reply.
    beast::flat_buffer buffer;
    std::string error;
    bool headSent = false; // the reply to a HEAD has no body, whatever its Content-Length
    bool handshaken = false;
};

HttpsConnection::HttpsConnection(int port, const std::string &caFile,
    std::chrono::milliseconds timeout, const std::string &source)
    : impl_(std::make_unique<Impl>(port, caFile, timeout, source))
{
}

HttpsConnection::~HttpsConnection() = default;

const std::string &HttpsConnection::Error() const
{
    return impl_->error;
}

ssl_ctx_st *HttpsConnection::TlsContext()
{
    return impl_->tls.native_handle();
}

std::string HttpsConnection::Protocol()
{
    return SSL_get_version(impl_->stream->native_handle());
}

std::string HttpsConnection::Cipher()
{
    return SSL_get_cipher_name(impl_->stream->native_handle());
}

bool HttpsConnection::Connect()
{
    return ConnectTcp() && Handshake();
}

bool HttpsConnection::ConnectTcp()
{
    Impl &d = *impl_;
    if (!d.error.empty())
        return false;
    beast::error_code ec;
    d.stream.emplace(d.io, d.tls);
    d.stream->set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
    auto &tcp = d.Tcp();
    const net::ip::tcp::endpoint server(
        net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(d.port));
    tcp.socket().open(server.protocol(), ec);
    if (!ec && !d.source.empty())
        tcp.socket().bind({ net::ip::make_address(d.source, ec), 0 }, ec);
    if (ec)
        return d.Fail("cannot open a socket", ec);
    tcp.expires_after(d.timeout);
    tcp.async_connect(server, [&](beast::error_code done) { ec = done; });
    d.Run();
    return !ec || d.Fail("connect", ec);
}

bool HttpsConnection::Handshake()
{
    Impl &d = *impl_;
    beast::error_code ec;
    d.Tcp().expires_after(d.timeout);
    d.handshaken = true;
    d.stream->async_handshake(
        net::ssl::stream_base::client, [&](beast::error_code done) { ec = done; });
    d.Run();
    return !ec || d.Fail("TLS handshake", ec);
}

bool HttpsConnection::Send(std::string_view bytes)
{
    Impl &d = *impl_;
    beast::error_code ec;
    d.headSent = bytes.substr(0, 5) == "HEAD ";
    d.Tcp().expires_after(d.timeout);
    const auto written = [&](beast::error_code done, std::size_t) { ec = done; };
    if (d.handshaken)
        net::async_write(*d.stream, net::buffer(bytes.data(), bytes.size()), written);
    else
        net::async_write(d.Tcp(), net::buffer(bytes.data(), bytes.size()), written);
    d.Run();
    return !ec || d.Fail("write", ec);
}

HttpsReply HttpsConnection::Read(std::size_t bodyLimit)
{
    Impl &d = *impl_;
    HttpsReply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    parser.header_limit(64 * 1024);
    // Without this the parser would wait, until the deadline, for the Content-Length bytes that a
    // HEAD reply announces but does not carry.
    parser.skip(d.headSent);
    beast::error_code ec;
    d.Tcp().expires_after(d.timeout);
    http::async_read(
        *d.stream, d.buffer, parser, [&](beast::error_code done, std::size_t) { ec = done; });
    d.Run();
    if (ec) {
        d.Fail("read", ec);
        reply.error = d.error;
        return reply;
    }
    const auto &message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    for (const auto &field : message) {
        std::string name(field.name_string());
        for (char &c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // "Via: a" and "VIA: b" end up as via = "a, b"; no separator is put after an empty first
        // value.
        std::string &value = reply.headers[name];
        value += (value.empty() ? "" : ", ") + std::string(field.value());
    }
    reply.body = message.body();
    return reply;
}

HttpsReply HttpsConnection::Exchange(std::string_view request)
{
    if (!Send(request)) {
        HttpsReply failed;
        failed.error = impl_->error;
        return failed;
    }
    return Read();
}

std::size_t HttpsConnection::Leftover() const
{
    return impl_->buffer.size();
}

bool HttpsConnection::ClosedByServer(std::chrono::milliseconds wait)
{
    Impl &d = *impl_;
    beast::error_code ec;
    char byte = 0;
    const auto done = [&](beast::error_code result, std::size_t) { ec = result; };
    d.Tcp().expires_after(wait);
    if (d.handshaken)
        d.stream->async_read_some(net::buffer(&byte, 1), done);
    else
        d.Tcp().async_read_some(net::buffer(&byte, 1), done);
    d.Run();
    // One byte is enough to tell: data leaves ec clear and gives false, a close or reset sets it
    // and gives true, and a timeout is told apart by its own code. A byte that arrives is dropped,
    // not added to buffer.
    return ec && ec != beast::error::timeout;
}

HttpsReply FetchOnce(int port, const std::string &caFile, std::string_view request,
    std::chrono::milliseconds timeout, const std::string &source)
{
    HttpsConnection connection(port, caFile, timeout, source);
    if (!connection.Connect()) {
        HttpsReply failed;
        failed.error = connection.Error();
        return failed;
    }
    return connection.Exchange(request);
}

} // namespace quorell::test
