#include <QTest>

#include "support/browser.h"
#include "support/servicefixture.h"
#include "support/testpki.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "server/service.h"
#include "signin/signing.h"
#include "signin/transport.h"

using namespace quorell;
using namespace std::chrono_literals;

// The sign-in page in a real browser: Debian's headless Chromium loads it over HTTPS with the
// test CA trusted, runs its script, and shows the code; the client's own core signs in for that
// code with the real curl, and the page turns to "Signed in".
class TestBrowser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        pki = test::MakeTestPki(dir.path());
        QVERIFY2(pki.ok(), qPrintable(pki.error));
        test::TrustOnlyTestCa(pki);
    }

    void pageTurnsToSignedInWhenTheClientVouches()
    {
        const ServiceOptions options = test::TestServiceOptions(pki);
        SignInService service(options);
        QVERIFY2(service.Start(), service.Error().c_str());
        const std::string host = "localhost:" + std::to_string(service.Port());

        test::HeadlessChromium browser;
        QVERIFY2(browser.Start(pki.caCert, QString::fromStdString("https://" + host + "/")),
            qPrintable(
                browser.Error() + QLatin1Char('\n') + QString::fromLocal8Bit(browser.Log())));
        // The code as the page shows it, once the page is there; an interstitial for an
        // untrusted certificate has no such element.
        const QString code = browser.WaitForText(
            u"document.getElementById('code') ? document.getElementById('code').textContent : ''"_qs,
            15000);
        QVERIFY2(QRegularExpression(u"^[a-z]{4}-[0-9]{8}$"_qs).match(code).hasMatch(),
            qPrintable(code + browser.Error() + QLatin1Char('\n')
                + QString::fromLocal8Bit(browser.Log())));
        QCOMPARE(browser.Evaluate(u"location.protocol"_qs).value_or(QJsonValue()).toString(),
            u"https:"_qs);
        QCOMPARE(browser.Evaluate(u"document.getElementById('state').textContent"_qs)
                     .value_or(QJsonValue())
                     .toString(),
            u"Waiting for the client\u2026"_qs);

        // The client's core, as a press of Proceed runs it: intake, signing, curl.
        const std::string signincode = code.toStdString();
        SigningInputs inputs { signincode, UpperAscii(signincode.substr(0, signincode.find('-'))),
            "4C4C4544-0042-3510-8052-B4C04F4B4E32", "S3X9NX0T123456", "1A2B3C4D", "secret",
            options.appkey };
        QCOMPARE(
            QString::fromStdString(PostRequest(host, SignRequest(inputs, ReadLocalClock), 20s)),
            u"3000|Signed in. You can return to your browser."_qs);

        // The page's script polls every second; its style sheet colours the result.
        const QString state
            = browser.WaitForText(u"document.getElementById('state').className === 'signed-in' ? "
                                  "document.getElementById('state').textContent : ''"_qs,
                10000);
        QCOMPARE(state, u"Signed in"_qs);
        QCOMPARE(browser.Evaluate(u"getComputedStyle(document.getElementById('state')).color"_qs)
                     .value_or(QJsonValue())
                     .toString(),
            u"rgb(26, 127, 55)"_qs);
        browser.Quit();
    }

private:
    QTemporaryDir dir;
    test::TestPki pki;
};

QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
