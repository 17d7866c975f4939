#pragma once

// A small HTTPS client for the service's tests: one TLS connection to 127.0.0.1 that verifies
// the test CA, over which a test sends a request built from parts or as raw bytes (for what no
// ordinary client would send) and reads the reply with Beast's parser. Every step has a
// deadline, so a server that misbehaves fails a test instead of hanging it. Compiled once in
// quorell_testhttps (support/CMakeLists.txt), so the tests that use it need no Beast headers.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace quorell::test {

struct HttpsReply {
    std::string error; // empty when a reply was read
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names; repeats joined by ", "
    std::string body;

    bool ok() const { return error.empty(); }
    static HttpsReply Failed(std::string why)
    {
        HttpsReply reply;
        reply.error = std::move(why);
        return reply;
    }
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
        const std::string &source = {});
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection &) = delete;
    HttpsConnection &operator=(const HttpsConnection &) = delete;

    const std::string &Error() const;
    // The OpenSSL settings, for a test that offers other versions or suites: change them
    // before connecting, since a connection takes them when it is made.
    ssl_ctx_st *TlsContext();
    // The protocol and suite of the connection made.
    std::string Protocol();
    std::string Cipher();

    // TCP connect and TLS handshake.
    bool Connect();
    bool ConnectTcp();
    bool Handshake();

    // Over TLS once the handshake is made; before it, the bytes as they are.
    bool Send(std::string_view bytes);
    // One reply; the body is read up to bodyLimit bytes.
    HttpsReply Read(std::size_t bodyLimit = 64 * 1024 * 1024);
    HttpsReply Exchange(std::string_view request);

    // Bytes read past the last reply (a body sent where none belongs, say).
    std::size_t Leftover() const;
    // Waits up to `wait` for the server to end the connection; true when it did (a clean close
    // or a reset), false when it sent something or the wait ran out (which closes the
    // connection on this side).
    bool ClosedByServer(std::chrono::milliseconds wait);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// One request over a fresh connection (from source, as for HttpsConnection).
HttpsReply FetchOnce(int port, const std::string &caFile, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(20), const std::string &source = {});

} // namespace quorell::test
