#pragma once

// A throwaway certificate authority and server certificate, made at test time with the openssl
// command, so that tests can run a real HTTPS server on 127.0.0.1 that curl verifies as it
// would a real one.

#include <QString>

namespace quorell::test {

struct TestPki {
    QString caCert; // ca.pem: the authority to trust
    QString serverCert; // server.pem: signed by the authority, for localhost and 127.0.0.1
    QString serverKey; // server.key
    QString rogueCert; // rogue.pem: self-signed, for the same names, not signed by the authority
    QString rogueKey; // rogue.key
    QString error; // empty when every file was made

    bool ok() const { return error.isEmpty(); }
};

// Makes ca.pem, server.pem, server.key, rogue.pem and rogue.key in directory (which must exist).
// P-256 keys keep it well under a second.
TestPki MakeTestPki(const QString &directory);

// Makes curl, in this process and the programs it starts, trust the test CA alone and reach
// 127.0.0.1 directly, whatever the machine exports.
void TrustOnlyTestCa(const TestPki &pki);

} // namespace quorell::test
