#include "server/tlssocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace quorell {
namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the client
// has reset; this one is OpenSSL's but for sending with MSG_NOSIGNAL (and receiving alike).
int SocketOf(BIO *bio)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    return fd;
}

int SendNoSignal(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(SocketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int Receive(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(SocketOf(bio), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    if (got == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF); // OpenSSL tells an end without close_notify so
    auto *hello = static_cast<TlsSocket::HelloWatch *>(BIO_get_data(bio));
    if (got > 0 && hello != nullptr
        && !hello->Read(reinterpret_cast<const unsigned char *>(data), std::size_t(got))) {
        errno = EMSGSIZE; // the handshake fails with the system's "Message too long"
        return -1;
    }
    return static_cast<int>(got);
}

const BIO_METHOD *SocketMethod()
{
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quorell socket");
        if (made == nullptr)
            return made;
        BIO_meth_set_write(made, SendNoSignal);
        BIO_meth_set_read(made, Receive);
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(made, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
        return made;
    }();
    return method;
}

} // namespace

TlsSocket::TlsSocket(ConnectionSocket socket)
    : socket_(std::move(socket))
{
}

TlsSocket::~TlsSocket()
{
    if (ssl_ != nullptr)
        SSL_free(ssl_);
}

bool TlsSocket::Start(SSL_CTX *context, beast::error_code &ec)
{
    ssl_ = SSL_new(context);
    BIO *bio = ssl_ != nullptr && SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        ec = beast::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
        ERR_clear_error();
        return false;
    }
    BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE); // the socket is Asio's to close
    BIO_set_data(bio, &hello_); // the socket BIO keeps nothing of its own there
    SSL_set_bio(ssl_, bio, bio);
    // A write that could not go whole is taken up again from where it stopped.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    // The socket is Asio's, and non-blocking: OpenSSL's reads and writes then never wait.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    return true;
}

// Records: a type, a version and a length, then that many bytes; the first handshake message, in
// as many records as it takes: a type and a length of three bytes. A stream that does not begin
// with a handshake record is OpenSSL's to refuse.
bool TlsSocket::HelloWatch::Read(const unsigned char *bytes, std::size_t size)
{
    constexpr unsigned char kHandshake = 22;
    constexpr unsigned char kClientHello = 1;
    for (std::size_t at = 0; at < size && !done_;) {
        if (payloadLeft_ == 0) {
            record_[recordHave_++] = bytes[at++];
            if (recordHave_ < record_.size())
                continue;
            recordHave_ = 0;
            payloadLeft_ = std::size_t(record_[3]) << 8u | record_[4];
            done_ = record_[0] != kHandshake;
            continue;
        }
        message_[messageHave_++] = bytes[at++];
        --payloadLeft_;
        if (messageHave_ < message_.size())
            continue;
        done_ = true;
        const std::size_t length
            = std::size_t(message_[1]) << 16u | std::size_t(message_[2]) << 8u | message_[3];
        return message_[0] != kClientHello || length <= kMaxClientHello;
    }
    return true;
}

TlsSocket::Step TlsSocket::Result(int returned, beast::error_code &ec)
{
    const int error = SSL_get_error(ssl_, returned);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        ec = {};
        return Step::Closed;
    case SSL_ERROR_SYSCALL: {
        const int saved = errno;
        ERR_clear_error();
        // The end of the stream without close_notify, or the system's own error.
        if (saved == 0) {
            ec = ssl::error::stream_truncated;
            return Step::Closed;
        }
        ec = beast::error_code(saved, beast::system_category());
        return Step::Failed;
    }
    default: {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        // OpenSSL 3 reports an end without close_notify as an error of its own.
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ec = ssl::error::stream_truncated;
            return Step::Closed;
        }
        ec = code != 0 ? beast::error_code(static_cast<int>(code), net::error::get_ssl_category())
                       : beast::error_code(net::error::fault);
        return Step::Failed;
    }
    }
}

TlsSocket::Step TlsSocket::Handshake(beast::error_code &ec)
{
    ERR_clear_error();
    const int returned = SSL_do_handshake(ssl_);
    return returned == 1 ? Step::Done : Result(returned, ec);
}

TlsSocket::Step TlsSocket::Read(
    void *into, std::size_t size, std::size_t &read, beast::error_code &ec)
{
    read = 0;
    ERR_clear_error();
    const int returned
        = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (returned > 0) {
        read = static_cast<std::size_t>(returned);
        return Step::Done;
    }
    return Result(returned, ec);
}

TlsSocket::Step TlsSocket::Write(
    const void *from, std::size_t size, std::size_t &written, beast::error_code &ec)
{
    written = 0;
    ERR_clear_error();
    const int returned
        = SSL_write(ssl_, from, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (returned > 0) {
        written = static_cast<std::size_t>(returned);
        return Step::Done;
    }
    return Result(returned, ec);
}

TlsSocket::Step TlsSocket::Shutdown(beast::error_code &ec)
{
    ERR_clear_error();
    const int returned = SSL_shutdown(ssl_);
    // 0: ours is sent, the client's not yet come, which is not waited for.
    return returned >= 0 ? Step::Done : Result(returned, ec);
}

bool TlsSocket::Buffered() const
{
    return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

void TlsSocket::Close()
{
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

} // namespace quorell
