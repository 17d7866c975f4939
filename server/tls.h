#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace quorell {

// The service's TLS policy on an OpenSSL context: TLS 1.2 with ECDHE and AEAD suites only, in
// the server's order, and TLS 1.3; no renegotiation, no compression; buffers released while a
// connection idles; then the certificate chain and its key, each read only from a regular
// file, without blocking. Empty when all went well, or what failed with OpenSSL's own words.
std::string ConfigureServerTls(
    SSL_CTX *context, const std::string &certFile, const std::string &keyFile);

} // namespace quorell
