#include "tls.h"

#include "base/files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace quorell {
namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption only, in the server's order
// (AES-GCM first: processors have instructions for it). TLS 1.3's own suites are all AEAD.
constexpr const char *kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *kTlsGroups = "X25519:P-256:P-384";

std::string OpensslError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A certificate or key file is a few KiB.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;

// Reads a PEM file whole. Only a regular file is read, opened without blocking: a FIFO or a
// device given by mistake would hold the start for ever. Empty, or what is wrong.
std::string ReadPem(const std::string &path, const char *what, std::string &content)
{
    const std::string named = std::string(what) + " " + path;
    const UniqueFd file(OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen())
        return "cannot open " + named + ": " + std::strerror(errno);
    struct stat info;
    if (::fstat(file.Get(), &info) != 0)
        return "cannot look at " + named + ": " + std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return named + " is not a regular file";
    char block[16 * 1024];
    for (;;) {
        const ssize_t got = ReadRetrying(file.Get(), block, sizeof block);
        if (got < 0)
            return "cannot read " + named + ": " + std::strerror(errno);
        if (got == 0)
            return {};
        content.append(block, static_cast<std::size_t>(got));
        if (content.size() > kMaxPemBytes)
            return named + " is larger than any certificate or key";
    }
}

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemoryBio(const std::string &content)
{
    return Bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// The certificate first, then the rest of its chain, as SSL_CTX_use_certificate_chain_file
// takes them.
bool UseCertificateChain(SSL_CTX *context, const std::string &pem)
{
    const Bio bio = MemoryBio(pem);
    X509 *leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (leaf == nullptr)
        return false;
    const bool used = SSL_CTX_use_certificate(context, leaf) == 1;
    X509_free(leaf);
    if (!used || SSL_CTX_clear_chain_certs(context) != 1)
        return false;
    while (X509 *link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(context, link) != 1) {
            X509_free(link);
            return false;
        }
    }
    // The end of the file ends the chain; any other error is the file's.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
        ERR_clear_error();
    return ERR_peek_error() == 0;
}

bool UsePrivateKey(SSL_CTX *context, const std::string &pem)
{
    const Bio bio = MemoryBio(pem);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr)
        return false;
    const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    return used;
}

} // namespace

std::string ConfigureServerTls(
    SSL_CTX *context, const std::string &certFile, const std::string &keyFile)
{
    const auto fail = [](const std::string &what) {
        std::string error = what + ": " + OpensslError();
        ERR_clear_error();
        return error;
    };
    // OpenSSL's macro casts its argument to a mutable pointer: it gets a copy of its own.
    std::string groups(kTlsGroups);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1
        || SSL_CTX_set1_groups_list(context, groups.data()) != 1)
        return fail("cannot set the TLS protocol policy");
    // The server's order of suites; no renegotiation (a client could make the server repeat
    // handshakes at will); no compression; read and write buffers freed while a connection
    // idles, so many open connections cost little memory.
    SSL_CTX_set_options(
        context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    // Sessions resume from tickets the client keeps; the server keeps none, so that a flood of
    // handshakes from many addresses cannot fill its memory with a session cache.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

    std::string certificate, key;
    if (std::string error = ReadPem(certFile, "the certificate", certificate); !error.empty())
        return error;
    if (std::string error = ReadPem(keyFile, "the key", key); !error.empty())
        return error;
    const bool loaded = UseCertificateChain(context, certificate) && UsePrivateKey(context, key)
        && SSL_CTX_check_private_key(context) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!loaded)
        return fail("cannot load the certificate " + certFile + " with the key " + keyFile);
    return {};
}

} // namespace quorell
