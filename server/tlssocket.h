#pragma once

#include "server/http.h"

#include <cstddef>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quorell {

// One connection's TLS straight over its socket: OpenSSL reads and writes the socket itself,
// non-blocking, and its caller waits for the socket through Asio when a step must wait. Nothing
// lies between the two, so an idle connection holds no buffer of its own (OpenSSL releases its
// own while idle: the context's SSL_MODE_RELEASE_BUFFERS, server/tls.cpp), and no byte is copied on
// its way.
class TlsSocket {
public:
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

private:
    Step Result(int returned, beast::error_code &ec);

    ConnectionSocket socket_;
    SSL *ssl_ = nullptr;
};

} // namespace quorell
