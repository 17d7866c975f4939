#pragma once

// What the service's tests share: a throwaway CA that curl alone trusts, requests signed as the
// client signs them, and the reference service they talk to, started once per test program on a
// free port of 127.0.0.1. A test class of the shared service derives from SharedServiceTest; one
// that starts services of its own derives from QObject first and from ServiceTest second, and
// calls Prepare() from its initTestCase.

#include "support/clientform.h"
#include "support/httpsclient.h"
#include "support/servicefixture.h"
#include "support/testpki.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "server/service.h"
#include "signin/signing.h"
#include "signin/transport.h"

#include <quorell/buildsettings.h>

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorell::test {

inline const std::string kUuid = "4C4C4544-0042-3510-8052-B4C04F4B4E32";
inline const std::string kSerial = "S3X9NX0T123456";
inline const std::string kCrc = "1A2B3C4D";
inline constexpr auto kCurlTimeout = std::chrono::seconds(20);

inline QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

class ServiceTest {
protected:
    QTemporaryDir dir;
    TestPki pki;
    const std::string appkey = AppKeyFrom(build::kAppKeyText);
    std::atomic<std::int64_t> clockShiftSeconds { 0 };
    std::unique_ptr<SignInService> service; // the shared one, once StartShared has run

    // The CA and the server's certificate; curl trusts that CA alone from here on. Empty, or
    // what failed.
    QString Prepare()
    {
        if (!dir.isValid())
            return QStringLiteral("no temporary folder");
        pki = MakeTestPki(dir.path());
        if (!pki.ok())
            return pki.error;
        // curl must trust the test CA only and reach 127.0.0.1 directly, whatever the machine
        // exports.
        TrustOnlyTestCa(pki);
        return {};
    }

    // The shared service. The cases that use it send many refused sign-ins from this one
    // address: the limits on them, per address and per network, have their own tests and
    // services. Empty, or what failed.
    QString StartShared()
    {
        ServiceOptions options = Options(pki);
        options.failedSignInsPerMinute = 1'000'000;
        options.failedSignInBurstPerNetwork = 1'000'000;
        options.failedSignInsPerNetworkPerMinute = 1'000'000;
        options.clock = [this] {
            return std::chrono::steady_clock::now()
                + std::chrono::seconds(clockShiftSeconds.load());
        };
        options.wallClock = [this] {
            return std::chrono::system_clock::now()
                + std::chrono::seconds(clockShiftSeconds.load());
        };
        service = std::make_unique<SignInService>(options);
        if (!service->Start())
            return Q(service->Error());
        return {};
    }

    // Before each case: the shared service's clock and hooks as they were.
    void ResetShared()
    {
        clockShiftSeconds = 0;
        if (service) {
            service->SetRequestObserver({});
            service->SetReplyOverride({});
        }
    }

    static ServiceOptions Options(const TestPki &pki)
    {
        ServiceOptions options = TestServiceOptions(pki);
        options.helpHost = "help.test.example";
        return options;
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(service->Port()); }

    std::string FreshCode() { return service->Registry().Issue(service->Now()).value_or(""); }

    SignedRequest Sign(const std::string &code, const std::string &uuid = kUuid,
        const std::string &serial = kSerial,
        std::chrono::seconds clockShift = std::chrono::seconds(0),
        const std::string &key = {}) const
    {
        SigningInputs inputs;
        inputs.signincode = code;
        inputs.codeprefix = UpperAscii(code.substr(0, code.find('-')));
        inputs.platformuuid = uuid;
        inputs.diskserial = serial;
        inputs.crc = kCrc;
        inputs.masterpwd = "secret";
        inputs.appkey = key.empty() ? appkey : key;
        return SignRequest(inputs, [clockShift] {
            ClockReading reading = ReadLocalClock();
            reading.utcMilliseconds += std::chrono::milliseconds(clockShift).count();
            return reading;
        });
    }

    // The client's own transport: the real curl, verifying the test CA.
    std::string Post(const SignedRequest &request) const
    {
        return PostRequest(Host(), request, kCurlTimeout);
    }

    HttpsReply Fetch(std::string_view request, const SignInService *to = nullptr) const
    {
        return FetchOnce(
            (to != nullptr ? to : service.get())->Port(), pki.caCert.toStdString(), request);
    }

    std::string Get(const std::string &path, const std::string &host = {}) const
    {
        const HttpsReply reply = Fetch(RequestBytes("GET", path, {}, {}, host));
        return reply.ok() && reply.status == 200 ? reply.body : "(failed)";
    }

    // A load of the sign-in page as a browser makes it: the code it shows, and the Cookie header
    // with which that page asks /status for the code's state (empty when none was set).
    struct Page {
        std::string code;
        std::string cookie;
    };
    Page LoadPage() const
    {
        const HttpsReply reply = Fetch(RequestBytes("GET", "/"));
        const std::string marker = "data-code=\"";
        const std::size_t start = reply.body.find(marker);
        const std::size_t end = reply.body.find('"', start + marker.size());
        if (!reply.ok() || start == std::string::npos || end == std::string::npos)
            return {};
        const std::string setCookie = reply.Header("set-cookie");
        return { reply.body.substr(start + marker.size(), end - start - marker.size()),
            setCookie.substr(0, setCookie.find(';')) };
    }

    // GET of path with the Cookie header given (none when empty).
    HttpsReply GetWithCookie(const std::string &path, const std::string &cookie) const
    {
        HttpHeaders headers;
        if (!cookie.empty())
            headers.emplace_back("Cookie", cookie);
        return Fetch(RequestBytes("GET", path, headers));
    }

    HttpsReply PostForm(const std::string &body,
        const std::string &contentType = "application/x-www-form-urlencoded") const
    {
        return Fetch(
            RequestBytes("POST", "/enter/index.php", { { "Content-Type", contentType } }, body));
    }
};

// The shared service's tests: the CA made and the service started once for the program, its
// clock and hooks reset before each case. QtTest runs these slots for every class derived from
// it.
class SharedServiceTest : public QObject, public ServiceTest {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString prepared = Prepare();
        QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
        const QString started = StartShared();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void cleanupTestCase() { service.reset(); }

    void init() { ResetShared(); }
};

} // namespace quorell::test
