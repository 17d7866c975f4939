/*
 * Builds short-lived certificates by running the openssl command several times in one directory,
 * then points curl at the result through environment variables. The runs share one configuration
 * file, and later ones can depend on files that earlier ones left, so the first failure ends the
 * work and its message comes back in the result. TrustOnlyTestCa takes such a result and changes
 * the environment of the whole process.
 */
#include "testpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

namespace quorell::test {
namespace {

// One file serves every step: -extensions picks the ca or server section, and prompt = no keeps
// openssl from asking for a name. Each request's -subj replaces the CN given here.
constexpr char kPkiConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Quorell test
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Runs openssl in directory; an empty result means success, otherwise what went wrong.
QString RunOpenssl(const QString &directory, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(directory);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Waits up to 30 seconds. It also returns false when openssl could not be started, and then
    // errorString holds the reason, as there is no output to quote.
    const bool finished = openssl.waitForFinished(30000);
    if (!finished || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        return QStringLiteral("openssl %1 failed: %2%3")
            .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                QString::fromLocal8Bit(openssl.readAll()));
    }
    return {};
}

// Makes a req command create its key as well. With -nodes the key is unencrypted, so nothing asks
// for a passphrase.
QStringList NewKey(const QString &keyFile)
{
    return { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
        QStringLiteral("-keyout"), keyFile };
}

} // namespace

TestPki MakeTestPki(const QString &directory)
{
    const QDir dir(directory);
    TestPki pki;
    pki.caCert = dir.filePath(QStringLiteral("ca.pem"));
    pki.serverCert = dir.filePath(QStringLiteral("server.pem"));
    pki.serverKey = dir.filePath(QStringLiteral("server.key"));
    pki.rogueCert = dir.filePath(QStringLiteral("rogue.pem"));
    pki.rogueKey = dir.filePath(QStringLiteral("rogue.key"));

    const QString config = dir.filePath(QStringLiteral("pki.cnf"));
    QFile configFile(config);
    // sizeof counts the terminating null, which write leaves out, hence the - 1.
    if (!configFile.open(QIODevice::WriteOnly)
        || configFile.write(kPkiConfig) != qint64(sizeof kPkiConfig - 1)) {
        pki.error = QStringLiteral("cannot write %1").arg(config);
        return pki;
    }
    // Flushes the buffered text before openssl opens the file by name.
    configFile.close();

    const QString caKey = dir.filePath(QStringLiteral("ca.key"));
    const QString request = dir.filePath(QStringLiteral("server.csr"));
    const QString days = QStringLiteral("2");
    // The order matters: the third step signs the second's request with the certificate and key
    // from the first, taking the host names from the server section through -extfile. The last
    // certificate uses the same section but signs itself, so its names match and only the CA's
    // signature is absent.
    const QList<QStringList> steps = {
        QStringList { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-config"),
            config, QStringLiteral("-extensions"), QStringLiteral("ca"), QStringLiteral("-days"),
            days, QStringLiteral("-subj"), QStringLiteral("/CN=Quorell test CA"),
            QStringLiteral("-out"), pki.caCert }
            + NewKey(caKey),
        QStringList { QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"),
            config, QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
            QStringLiteral("-out"), request }
            + NewKey(pki.serverKey),
        QStringList { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            request, QStringLiteral("-CA"), pki.caCert, QStringLiteral("-CAkey"), caKey,
            QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), days,
            QStringLiteral("-extfile"), config, QStringLiteral("-extensions"),
            QStringLiteral("server"), QStringLiteral("-out"), pki.serverCert },
        QStringList { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-config"),
            config, QStringLiteral("-extensions"), QStringLiteral("server"),
            QStringLiteral("-days"), days, QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
            QStringLiteral("-out"), pki.rogueCert }
            + NewKey(pki.rogueKey),
    };
    for (const QStringList &step : steps) {
        // Success leaves this empty. After a failure the paths are filled in though their files
        // may be missing, so callers check ok() first.
        pki.error = RunOpenssl(directory, step);
        if (!pki.ok())
            return pki;
    }
    return pki;
}

void TrustOnlyTestCa(const TestPki &pki)
{
    // Programs started later inherit these settings; nothing here puts the old values back.
    qputenv("CURL_CA_BUNDLE", QFile::encodeName(pki.caCert));
    for (const char *name : { "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY",
             "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY" })
        qunsetenv(name);
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
}

} // namespace quorell::test
