#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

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

    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1)
        return fail("cannot load the certificate " + certFile + " with the key " + keyFile);
    return {};
}

} // namespace quorell
