#pragma once

#include "server/http.h"

#include <array>
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quorell {

// One connection's TLS straight over its socket: OpenSSL reads and writes the socket itself,
// non-blocking, and its caller waits for the socket through Asio when a step must wait. Nothing
// lies between the two, so an idle connection holds no buffer of its own (OpenSSL releases its
// own while idle: the context's SSL_MODE_RELEASE_BUFFERS, server/tls.cpp), and no byte is copied on
// its way. The ClientHello's length is read as it comes, and one longer than kMaxClientHello
// fails the handshake at once: OpenSSL would hold up to 128 KiB for each hello under way.
class TlsSocket {
public:
    // A ClientHello is a few hundred bytes, a few KiB with post-quantum key shares.
    static constexpr std::size_t kMaxClientHello = 8 * 1024;

    explicit TlsSocket(ConnectionSocket socket);
    ~TlsSocket();
    TlsSocket(const TlsSocket &) = delete;
    TlsSocket &operator=(const TlsSocket &) = delete;

    ConnectionSocket &Socket() { return socket_; }
    bool Started() const { return ssl_ != nullptr; }

    // What a step did: done (with bytes, for a read or a write), or what it waits for, or why
    // it cannot go on (the error says which).
    enum class Step { Done, WantRead, WantWrite, Closed, Failed };

    // The server's side of a TLS connection on the socket. False, with the error, when OpenSSL
    // cannot make one.
    bool Start(SSL_CTX *context, beast::error_code &ec);
    Step Handshake(beast::error_code &ec);
    // Closed: the client ended the stream, with close_notify (ec clear) or without
    // (ssl::error::stream_truncated).
    Step Read(void *into, std::size_t size, std::size_t &read, beast::error_code &ec);
    Step Write(const void *from, std::size_t size, std::size_t &written, beast::error_code &ec);
    // Sends close_notify; Done once it has gone (the client's is not waited for).
    Step Shutdown(beast::error_code &ec);
    // Whether OpenSSL holds bytes already read from the socket, so that a read needs no wait.
    bool Buffered() const;

    void Close();

    // The start of the TLS stream as it is read, until the ClientHello's length is known.
    class HelloWatch {
    public:
        // False once the stream names a ClientHello longer than kMaxClientHello.
        bool Read(const unsigned char *bytes, std::size_t size);

    private:
        bool done_ = false;
        std::array<unsigned char, 5> record_ {}; // the record header being read
        std::size_t recordHave_ = 0;
        std::size_t payloadLeft_ = 0; // of the record being read
        std::array<unsigned char, 4> message_ {}; // the handshake message's header
        std::size_t messageHave_ = 0;
    };

private:
    Step Result(int returned, beast::error_code &ec);

    ConnectionSocket socket_;
    SSL *ssl_ = nullptr;
    HelloWatch hello_;
};

} // namespace quorell
