#include "bench/figures.h"

#include "server/service.h"
#include "signin/fingerprint.h"
#include "signin/intake.h"
#include "signin/transport.h"
#include "support/clientfixture.h"
#include "support/processes.h"
#include "support/servicefixture.h"
#include "support/testpki.h"
#include "support/toolfixture.h"
#include "systools/runner.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorell::bench {
namespace {

constexpr int kWarmups = 3;
constexpr int kRuns = 21;
constexpr int kEndlessRuns = 5;
constexpr char kCode[] = "ab-1234";

// The tools of the end-to-end test: a UUID, and a SATA disk, so the profiler runs twice.
const QByteArray kIdentityScript
    = "#!/bin/sh\nprintf '<plist><dict>\\n\\t<key>IOPlatformUUID</key>\\n\\t"
      "<string>4C4C4544-0042-3510-8052-B4C04F4B4E32</string>\\n</dict></plist>\\n'\n";
const QByteArray kProfilerScript
    = "#!/bin/sh\ncase \"$*\" in\nSPSerialATADataType) echo 'SATA/SATA Express:' ;;\n"
      "'-XML SPSerialATADataType') printf '<key>device_serial</key>\\n"
      "<string>  S3Z9NB0K123456  </string>\\n' ;;\nesac\n";

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error("press: " + what);
}

// Notes when a message box is first painted, and dismisses it right after, as a user would.
class ReplyWatch final : public QObject {
public:
    ReplyWatch() { qApp->installEventFilter(this); }
    ~ReplyWatch() override { qApp->removeEventFilter(this); }
    ReplyWatch(const ReplyWatch &) = delete;
    ReplyWatch &operator=(const ReplyWatch &) = delete;

    std::int64_t paintedAt = 0;
    QString text;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || paintedAt != 0)
            return false;
        auto *box = qobject_cast<QDialog *>(watched);
        if (box == nullptr || !test::IsMessage(box))
            return false;
        paintedAt = Now();
        text = test::ModalText(box);
        const QPointer<QDialog> shown(box);
        QMetaObject::invokeMethod(
            box,
            [shown] {
                if (shown)
                    shown->accept();
            },
            Qt::QueuedConnection);
        return false;
    }
};

// Sets or clears environment variables for the press, and puts them back afterwards, so that
// the other figures run in the bench's own environment.
class EnvironmentOverride {
public:
    EnvironmentOverride() = default;
    ~EnvironmentOverride()
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

    void Set(const char *name, const QByteArray &value)
    {
        Save(name);
        qputenv(name, value);
    }
    void Unset(const char *name)
    {
        Save(name);
        qunsetenv(name);
    }

private:
    void Save(const char *name)
    {
        saved_.emplace_back(
            name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }

    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// Lets the cool-down of a press run out, so that the next press can follow.
void WaitOutTheCooldown(const QPushButton *proceed)
{
    QElapsedTimer coolDown;
    coolDown.start();
    while (!proceed->isEnabled()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (coolDown.elapsed() > 5000)
            Fail("Proceed stayed disabled");
    }
}

void WriteTool(const QString &path, const QByteArray &script)
{
    if (!test::WriteFile(path, script, test::kExecutable))
        Fail("cannot write " + path.toStdString());
}

// What every press of the bench needs: the fixture tools, a CA the bench's curl trusts, and
// the bench's own environment for curl.
struct PressStage {
    PressStage()
    {
        if (!tools.isValid() || !store.isValid())
            Fail("no temporary folder");
        pki = test::MakeTestPki(tools.path());
        if (!pki.ok())
            Fail(pki.error.toStdString());
        // Only the bench's CA and no proxy, whatever the machine exports; no user curl settings.
        environment.Set("CURL_CA_BUNDLE", QFile::encodeName(pki.caCert));
        for (const char *name : { "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY" })
            environment.Unset(name);
        environment.Set("NO_PROXY", "127.0.0.1,localhost");
        environment.Set("HOME", QFile::encodeName(tools.path()));
        WriteTool(tools.filePath(QStringLiteral("identity")), kIdentityScript);
        WriteTool(tools.filePath(QStringLiteral("profiler")), kProfilerScript);
    }

    // The client's settings for a service on this port of 127.0.0.1.
    Settings ClientSettings(int port) const
    {
        Settings settings = test::TestSettings(store);
        settings.identityTool = tools.filePath(QStringLiteral("identity")).toStdString();
        settings.profilerTool = tools.filePath(QStringLiteral("profiler")).toStdString();
        settings.registrationHost = "127.0.0.1:" + std::to_string(port);
        return settings;
    }

    QTemporaryDir tools;
    QTemporaryDir store;
    test::TestPki pki;
    EnvironmentOverride environment;
};

// A server that answers every request with a wait and a message that never ends, until the
// client hangs up.
class EndlessServer {
public:
    EndlessServer(const QString &cert, const QString &key)
        : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)
    {
        if (!context_
            || SSL_CTX_use_certificate_chain_file(context_.get(), cert.toLocal8Bit().constData())
                != 1
            || SSL_CTX_use_PrivateKey_file(
                   context_.get(), key.toLocal8Bit().constData(), SSL_FILETYPE_PEM)
                != 1)
            Fail("endless server: cannot load the certificate");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(listener_, 8) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            Fail("endless server: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~EndlessServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    EndlessServer(const EndlessServer &) = delete;
    EndlessServer &operator=(const EndlessServer &) = delete;

    int Port() const { return port_; }

private:
    void Serve()
    {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            SSL *ssl = SSL_new(context_.get());
            SSL_set_fd(ssl, connection);
            char request[16384];
            if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof request) > 0) {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n1|";
                const std::string lines(64 * 1024, 'a');
                int written = SSL_write(ssl, head.data(), static_cast<int>(head.size()));
                while (written > 0 && !stopping_)
                    written = SSL_write(ssl, lines.data(), static_cast<int>(lines.size()));
            }
            SSL_free(ssl);
            ::close(connection);
            ERR_clear_error();
        }
    }

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> context_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

} // namespace

std::vector<Figure> PressFigures()
{
    PressStage stage;
    const test::TestPki &pki = stage.pki;

    // A fixed answer with the shortest cool-down, so no code is used up and the next press
    // can follow at once.
    SignInService service(test::TestServiceOptions(pki));
    service.SetReplyOverride([](const std::string &) {
        return RouteReply { 200, "text/plain", "1|ok", {} };
    });
    if (!service.Start())
        Fail("service did not start: " + service.Error());

    Settings settings = stage.ClientSettings(service.Port());
    const test::ModalWatchdog watchdog(120000);
    const std::unique_ptr<TForm1> form = test::OpenMainWindow(settings);
    if (!form)
        Fail("the main window did not open");
    auto *code = test::Find<QLineEdit>(form.get(), "ovxcode");
    auto *proceed = test::Find<QPushButton>(form.get(), "Button1");

    // The floor posts a request of the same shape: the client's own fields, signed now.
    const CodeIntake intake = IntakeCode(kCode);
    const SignedRequest request = SignRequest(
        { intake.signincode, intake.codeprefix, "4C4C4544-0042-3510-8052-B4C04F4B4E32",
            "S3Z9NB0K123456", CRC32Print(FileCRC32(settings.identityTool)),
            test::kTestPassword.toStdString(), form->appkey },
        settings.clock);
    std::vector<std::string> floorArguments
        = { settings.identityTool, settings.profilerTool, FindProgram("curl"), FormBody(request) };
    for (std::string &argument :
        CurlArguments(EnterUrl(settings.registrationHost), settings.curlTimeout))
        floorArguments.push_back(std::move(argument));
    LineChild floor(HelperPath("quorell-bench-press-floor"), floorArguments);

    ReplyWatch watch;
    const auto press = [&]() -> Sample {
        code->setText(QString::fromLatin1(kCode));
        watch.paintedAt = 0;
        const std::int64_t start = Now();
        proceed->click(); // returns once the message box is dismissed
        if (watch.paintedAt == 0 || watch.text != QStringLiteral("ok"))
            Fail("the client showed \"" + watch.text.toStdString() + "\" instead of the reply");
        const double elapsed = Milliseconds(watch.paintedAt - start);
        WaitOutTheCooldown(proceed);
        return { elapsed };
    };
    const auto bare = [&]() -> Sample {
        const std::string answer = floor.Ask("go");
        const std::size_t space = answer.find(' ');
        if (space == std::string::npos || answer.substr(space + 1) != "1|ok")
            Fail("the floor's curl answered \"" + answer + "\"");
        return { Milliseconds(std::stoll(answer.substr(0, space))) };
    };
    const auto [client, bareFloor] = Alternate(kWarmups, kRuns, press, bare);
    service.Stop();
    return { { "1. press: Proceed to reply painted", "ms", client[0], bareFloor[0], 1.10 } };
}

std::vector<Figure> EndlessReplyFigures()
{
    PressStage stage;
    const EndlessServer server(stage.pki.serverCert, stage.pki.serverKey);
    const test::ModalWatchdog watchdog(120000);
    const std::unique_ptr<TForm1> form = test::OpenMainWindow(stage.ClientSettings(server.Port()));
    if (!form)
        Fail("the main window did not open");
    auto *code = test::Find<QLineEdit>(form.get(), "ovxcode");
    auto *proceed = test::Find<QPushButton>(form.get(), "Button1");

    ReplyWatch watch;
    std::vector<double> grown;
    for (int run = 0; run < kWarmups + kEndlessRuns; ++run) {
        code->setText(QString::fromLatin1(kCode));
        watch.paintedAt = 0;
        if (!test::ResetPeakMemory())
            Fail("endless reply: cannot reset the peak memory");
        const qint64 before = test::StatusKb("VmRSS:");
        proceed->click();
        const qint64 peak = test::StatusKb("VmHWM:");
        if (watch.paintedAt == 0 || !watch.text.startsWith(QStringLiteral("aaaa")))
            Fail("endless reply: the client showed \"" + watch.text.left(40).toStdString() + "\"");
        if (run >= kWarmups)
            grown.push_back(static_cast<double>(peak - before) / 1024);
        WaitOutTheCooldown(proceed);
    }
    return { { "5. endless reply: peak memory over baseline", "MiB", Median(grown), 0, 16 } };
}

} // namespace quorell::bench
