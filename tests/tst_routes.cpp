#include <QTest>

#include "server/routes.h"
#include "support/servicetest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// What the service answers: the routes without sockets, then its pages and headers over HTTPS.
class TestRoutes : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    // The routes answer without sockets: a request in, a status, a type, an Allow and a body
    // out.
    void routesAnswerWithoutSockets_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("allow");
        QTest::addColumn<QString>("bodyStart");
        QTest::newRow("product list")
            << u"GET"_qs << u"/apps/"_qs << QString() << 200 << QString() << u"<!DOCTYPE html>"_qs;
        QTest::newRow("unknown path")
            << u"GET"_qs << u"/nope"_qs << QString() << 404 << QString() << u"Not found"_qs;
        QTest::newRow("a page POSTed") << u"POST"_qs << u"/apps/"_qs << QString() << 405
                                       << u"GET, HEAD"_qs << u"Method not allowed"_qs;
        // The endpoint answers in the client's form of wait, bar and message even when it refuses
        // the method, here with a wait of 0.
        QTest::newRow("the client's endpoint fetched")
            << u"GET"_qs << u"/enter/index.php"_qs << QString() << 405 << u"POST"_qs
            << u"0|Refused: sign-in requests are POSTed"_qs;
        QTest::newRow("status without a code")
            << u"GET"_qs << u"/status"_qs << QString() << 400 << QString() << u"{\"error\""_qs;
        // An unknown code is no error: the status is 200, and what is known of the code stands in
        // the JSON alone.
        QTest::newRow("status of an unknown code")
            << u"GET"_qs << u"/status?code=zz-1"_qs << QString() << 200 << QString()
            << u"{\"code\""_qs;
        // This refusal comes with status 200, so it shows only in the body, as a wait of 2000 and
        // a message.
        QTest::newRow("sign-in of the wrong type")
            << u"POST"_qs << u"/enter/index.php"_qs << u"text/plain"_qs << 200 << QString()
            << u"2000|Refused: the body must be application/x-www-form-urlencoded"_qs;
        QTest::newRow("sign-in page")
            << u"GET"_qs << u"/"_qs << QString() << 200 << QString() << u"<!DOCTYPE html>"_qs;
    }

    void routesAnswerWithoutSockets()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QString, contentType);
        QFETCH(int, status);
        QFETCH(QString, allow);
        QFETCH(QString, bodyStart);
        ServiceOptions options = Options(pki);
        // Each row gets its own registry, so no row inherits codes from another. With a share of
        // 1, a single code fills it, which lets OwnerAtShare answer whether the request took one.
        CodeRegistry registry(options.codeLifetime, 1);
        AttemptLimiter attempts(options.failedSignInsPerMinute);
        Routes routes(options, registry, attempts);
        const std::string m = method.toStdString(), t = target.toStdString(),
                          c = contentType.toStdString();
        const RouteReply reply = routes.Answer({ m, t, "127.0.0.1", c, "", "192.0.2.1" });
        QCOMPARE(reply.status, status);
        QCOMPARE(Q(reply.allow), allow);
        // Only the start is compared, since a page's body goes on to hold a code that differs each
        // time.
        QVERIFY2(Q(reply.body).startsWith(bodyStart), reply.body.c_str());
        // Only a GET of the sign-in page takes a code; its owner then holds its share of one.
        QCOMPARE(registry.OwnerAtShare("192.0.2.1", options.clock()), target == u"/"_qs);
        // A second address is used because the row for the sign-in page has already filled the
        // first one's share. HEAD must succeed and still leave this address with no code.
        const RouteReply head = routes.Answer({ "HEAD", "/", "127.0.0.1", "", "", "192.0.2.2" });
        QCOMPARE(head.status, 200);
        QVERIFY(!registry.OwnerAtShare("192.0.2.2", options.clock()));
    }

    void signInPageShowsCodeThatStatusFollows()
    {
        const std::string page = Get("/");
        // The \1 demands that the text shown to the user equals the data-code attribute. The form
        // is four small letters, a hyphen and eight digits.
        const QRegularExpressionMatch match = QRegularExpression(
            QStringLiteral("id=\"code\" data-code=\"([a-z]{4}-[0-9]{8})\">\\1<"))
                                                  .match(Q(page));
        QVERIFY2(match.hasMatch(), page.c_str());

        // The page's code, followed as the page's script follows it: with the page's cookie.
        const Page loaded = LoadPage();
        const std::string &code = loaded.code;
        const std::string status = "/status?code=" + code;
        // The state has to be read before the sign-in below: the same code and cookie give
        // "issued" now and "signed-in" after the POST.
        QCOMPARE(Q(GetWithCookie(status, loaded.cookie).body),
            Q("{\"code\":\"" + code + "\",\"state\":\"issued\"}"));
        QCOMPARE(
            Q(Post(Sign(code))), QStringLiteral("3000|Signed in. You can return to your browser."));
        QCOMPARE(Q(GetWithCookie(status, loaded.cookie).body),
            Q("{\"code\":\"" + code + "\",\"state\":\"signed-in\"}"));
        // The code asked for is echoed, so "<b>" must come back with its angle brackets as JSON
        // escapes and never as markup. The doubled backslashes here stand for single ones in the
        // body.
        QCOMPARE(Q(Get("/status?code=%3Cb%3E")),
            QStringLiteral("{\"code\":\"\\u003cb\\u003e\",\"state\":\"unknown\"}"));
    }

    // /status would tell anyone whether a code exists, and a found code signs in from anywhere:
    // only the page that was given the code learns its state, through a secret cookie of its
    // own; anyone else is answered exactly as for a code that does not exist.
    void statusTellsOnlyThePageThatHoldsTheCode_data()
    {
        QTest::addColumn<QString>("cookie"); // {own} and {other}: the two pages' cookies
        QTest::addColumn<bool>("upperCase"); // the code asked for in upper case
        QTest::addColumn<bool>("told"); // the state told, else "unknown"
        QTest::newRow("the page's own cookie") << u"{own}"_qs << false << true;
        // Upper and lower case name the same code, but the reply repeats it as it was asked for.
        QTest::newRow("the page's own cookie, the code typed in upper case")
            << u"{own}"_qs << true << true;
        QTest::newRow("the page's own cookie among others")
            << u"a=1; {other}; {own}; b=2"_qs << false << true;
        QTest::newRow("no cookie") << QString() << false << false;
        QTest::newRow("another page's cookie") << u"{other}"_qs << false << false;
        // The cookie's name alone proves nothing: the value must be the secret given with this
        // very code, even if it is a real secret of another page.
        QTest::newRow("another page's secret under this code's name")
            << u"{own-name}={other-secret}"_qs << false << false;
        QTest::newRow("this code's name, no secret") << u"{own-name}="_qs << false << false;
        QTest::newRow("this code's secret cut short")
            << u"{own-name}={own-secret-cut}"_qs << false << false;
    }

    void statusTellsOnlyThePageThatHoldsTheCode()
    {
        QFETCH(QString, cookie);
        QFETCH(bool, upperCase);
        QFETCH(bool, told);
        // Both pages are loaded from the same service, so the other cookie is a genuine one that
        // merely belongs to a different code.
        const Page own = LoadPage(), other = LoadPage();
        // An empty code would make the substr(5) further down throw instead of failing the test
        // with a message.
        QVERIFY(!own.code.empty() && !other.code.empty());
        // A cookie pair is divided at its first "=". Without one, the name is the whole text and
        // the secret is empty.
        const auto name = [](const std::string &pair) { return pair.substr(0, pair.find('=')); };
        const auto secret = [](const std::string &pair) {
            const std::size_t equals = pair.find('=');
            return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        };
        std::string sent = cookie.toStdString();
        // The cut secret lacks its first character. The test for empty is needed because substr(1)
        // on an empty string throws.
        const std::pair<std::string, std::string> parts[] = { { "{own-name}", name(own.cookie) },
            { "{own-secret-cut}", secret(own.cookie).substr(secret(own.cookie).empty() ? 0 : 1) },
            { "{other-secret}", secret(other.cookie) }, { "{own}", own.cookie },
            { "{other}", other.cookie } };
        for (const auto &[placeholder, text] : parts) {
            // The search starts again from the front after each replacement, which ends only
            // because no cookie text contains a placeholder. The closing brace keeps "{own}" from
            // matching inside "{own-name}". So "{own-name}={other-secret}" becomes this code's
            // cookie name with the other page's secret.
            for (std::size_t at = sent.find(placeholder); at != std::string::npos;
                 at = sent.find(placeholder))
                sent.replace(at, placeholder.size(), text);
        }
        const std::string code = upperCase ? UpperAscii(own.code) : own.code;
        const HttpsReply reply = GetWithCookie("/status?code=" + code, sent);
        QVERIFY2(reply.ok(), reply.error.c_str());
        if (told) {
            QCOMPARE(Q(reply.body), Q("{\"code\":\"" + code + "\",\"state\":\"issued\"}"));
            return;
        }
        // Byte for byte what a code that was never issued gets, but for the code echoed.
        const std::string never = "qqqq-" + code.substr(5);
        // The same cookie is sent again, so the code is the only difference between the two
        // requests. The made-up code keeps the length of the real one, as in "abcd-12345678" and
        // "qqqq-12345678", so even a header that gives the body's size must agree.
        const HttpsReply unknown = GetWithCookie("/status?code=" + never, sent);
        QCOMPARE(reply.status, unknown.status);
        QCOMPARE(reply.headers, unknown.headers);
        QCOMPARE(Q(reply.body), Q("{\"code\":\"" + code + "\",\"state\":\"unknown\"}"));
        QCOMPARE(Q(unknown.body), Q("{\"code\":\"" + never + "\",\"state\":\"unknown\"}"));
    }

    // The secret goes to /status only, never to a script, never over plain HTTP, never with a
    // request another site makes; HEAD takes no code, so it gets none.
    void pageGivesItsCodeASecretCookie()
    {
        const HttpsReply page = Fetch(RequestBytes("GET", "/"));
        QCOMPARE(page.status, 200);
        // The first piece is the name and secret, the rest are attributes. An answer without the
        // header splits into one empty piece, which the next check reports.
        const QStringList attributes = Q(page.Header("set-cookie")).split(u"; "_qs);
        QVERIFY2(attributes.size() > 1, qPrintable(attributes.join(u" | "_qs)));
        // The name may use the characters HTTP allows in a token; the secret is 32 hexadecimal
        // digits, which is 128 bits.
        const QRegularExpression pair(u"^[!#$%&'*+.^_`|~0-9A-Za-z-]+=[0-9a-f]{32}$"_qs);
        QVERIFY2(pair.match(attributes.front()).hasMatch(), qPrintable(attributes.front()));
        // Whole attributes are compared, in any order, so a wider path such as "Path=/" would not
        // pass for "Path=/status".
        for (const QString &attribute : { u"HttpOnly"_qs, u"Secure"_qs, u"SameSite=Strict"_qs,
                 u"Path=/status"_qs, u"Max-Age=600"_qs })
            QVERIFY2(attributes.contains(attribute), qPrintable(attributes.join(u" | "_qs)));
        QCOMPARE(Q(Fetch(RequestBytes("HEAD", "/")).Header("set-cookie")), QString());
        QCOMPARE(Q(Fetch(RequestBytes("GET", "/apps/")).Header("set-cookie")), QString());
    }

    void helpHostServesPasswordHelp()
    {
        // The path is "/" here as for the sign-in page; the Host header alone picks the help page.
        const QString help = Q(Get("/", "help.test.example"));
        QVERIFY2(help.contains(QStringLiteral("id=\"passwd\"")), qPrintable(help));
        QVERIFY(help.contains(QStringLiteral("ovx-qrl.pwd")));
        // Host names ignore case and may carry a port, so neither may change which page is served.
        QVERIFY(Q(Get("/", "HELP.test.example:" + std::to_string(service->Port())))
                    .contains(QStringLiteral("id=\"passwd\"")));
        QVERIFY(!Q(Get("/")).contains(QStringLiteral("id=\"passwd\"")));
    }

    void productListIsServed()
    {
        const QString page = Q(Get("/apps/"));
        QVERIFY2(page.contains(QStringLiteral("<li>")), qPrintable(page));
    }

    void statusJsonIsValidUtf8WhateverTheCode_data()
    {
        QTest::addColumn<QByteArray>("query"); // as the address bar sends it
        QTest::addColumn<QString>("code"); // as the JSON gives it back
        // Each byte that cannot be decoded becomes one U+FFFD, so two bad bytes give two.
        QTest::newRow("bytes that are no UTF-8") << QByteArray("%FF%FE") << u"\ufffd\ufffd"_qs;
        QTest::newRow("a letter in two bytes") << QByteArray("%C3%A9-1") << u"\u00e9-1"_qs;
        // In UTF-8 the byte ED may not be followed by A0, which would start a surrogate. None of
        // the three bytes then belongs to a character, and each is replaced on its own.
        QTest::newRow("a lone surrogate") << QByteArray("%ED%A0%80") << u"\ufffd\ufffd\ufffd"_qs;
        QTest::newRow("past U+10FFFF")
            << QByteArray("%F4%90%80%80") << u"\ufffd\ufffd\ufffd\ufffd"_qs;
        QTest::newRow("an overlong slash") << QByteArray("%C0%AF") << u"\ufffd\ufffd"_qs;
        // This row settles how replacements are counted: E2 82 is a proper start of a three-byte
        // character, which some decoders replace with a single U+FFFD, but here each byte gets its
        // own.
        QTest::newRow("a sequence cut short") << QByteArray("%E2%82") << u"\ufffd\ufffd"_qs;
        QTest::newRow("four bytes") << QByteArray("%F0%9F%98%80") << u"\U0001F600"_qs;
    }

    void statusJsonIsValidUtf8WhateverTheCode()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, code);
        const test::HttpsReply reply
            = Fetch(test::RequestBytes("GET", "/status?code=" + query.toStdString(), {}, {}));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        const QByteArray body = QByteArray::fromStdString(reply.body);
        // fromUtf8 puts U+FFFD in place of bad bytes, so a body that was not valid would come back
        // from the round trip with different bytes.
        QVERIFY2(QString::fromUtf8(body).toUtf8() == body, body.constData()); // valid UTF-8
        const QJsonDocument json = QJsonDocument::fromJson(body);
        QVERIFY2(json.isObject(), body.constData());
        // The code is compared after JSON decoding, so it does not matter whether the service
        // writes a character as it is or as an escape.
        QCOMPARE(json.object().value(u"code"_qs).toString(), code);
        QCOMPARE(json.object().value(u"state"_qs).toString(), u"unknown"_qs);
    }

    // No code longer than any held is echoed, so that what a reply holds stays bounded: 16,000
    // bytes that are no UTF-8 would come back as 96,000.
    void statusEchoesNoCodeLongerThanAnyHeld_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("status");
        QTest::newRow("the longest code held") << int(CodeRegistry::kMaxCodeBytes) << 200;
        QTest::newRow("a byte longer") << int(CodeRegistry::kMaxCodeBytes) + 1 << 400;
        QTest::newRow("16,000 bytes") << 16000 << 400;
    }

    void statusEchoesNoCodeLongerThanAnyHeld()
    {
        QFETCH(int, length);
        QFETCH(int, status);
        const test::HttpsReply reply = Fetch(test::RequestBytes(
            "GET", "/status?code=" + std::string(std::size_t(length), '\xff'), {}, {}));
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.size() <= 6 * CodeRegistry::kMaxCodeBytes + 32, reply.body.c_str());
        if (status == 400)
            QCOMPARE(Q(reply.body), u"{\"error\":\"code too long\"}"_qs);
    }

    void everyAnswerCarriesSecurityHeaders_data()
    {
        // Rows hold the raw bytes of a request, which lets one of them send a head that ordinary
        // request building would not produce.
        QTest::addColumn<QByteArray>("request");

        QTest::newRow("sign-in page") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTest::newRow("help page")
            << QByteArray("GET / HTTP/1.1\r\nHost: help.test.example\r\n\r\n");
        QTest::newRow("script") << QByteArray("GET /signin.js HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("style") << QByteArray("GET /quorell.css HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("status") << QByteArray("GET /status?code=x HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("product list") << QByteArray("GET /apps/ HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("sign-in reply")
            << QByteArray("POST /enter/index.php HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("not found") << QByteArray("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("refused head")
            << QByteArray("GET /apps/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\n");
    }

    void everyAnswerCarriesSecurityHeaders()
    {
        QFETCH(QByteArray, request);
        // The status is not compared, since the rows mix pages, errors and refusals; the headers
        // below must be on every one of them.
        const test::HttpsReply reply = Fetch(request.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(Q(reply.Header("strict-transport-security")), QStringLiteral("max-age=31536000"));
        QCOMPARE(Q(reply.Header("x-content-type-options")), QStringLiteral("nosniff"));
        QCOMPARE(Q(reply.Header("cache-control")), QStringLiteral("no-store"));
        // Directives are compared whole, so "script-src 'self'" followed by one more source would
        // fail. Their order is free and further directives are allowed.
        const QStringList policy
            = Q(reply.Header("content-security-policy")).split(QStringLiteral("; "));
        for (const QString &directive : { u"default-src 'none'"_qs, u"script-src 'self'"_qs,
                 u"connect-src 'self'"_qs, u"frame-ancestors 'none'"_qs })
            QVERIFY2(policy.contains(directive), qPrintable(policy.join(u" | "_qs)));
        QVERIFY(!policy.join(u" "_qs).contains(u"unsafe"_qs));
    }

    void pageLoadsOnlyItsOwnScript()
    {
        const QString page = Q(Get("/"));
        // With exactly one script tag on the page, the next check, which finds the external
        // script, also rules out an inline one.
        QCOMPARE(page.count(u"<script"_qs), 1);
        QVERIFY(page.contains(u"<script src=\"/signin.js\"></script>"_qs));
        QVERIFY(!page.contains(u"<style"_qs));
        QVERIFY(!page.contains(u" style="_qs));
        const test::HttpsReply script = Fetch(test::RequestBytes("GET", "/signin.js"));
        // The type matters because answers carry nosniff, under which browsers refuse to run a
        // script served as something else.
        QCOMPARE(Q(script.Header("content-type")), QStringLiteral("text/javascript"));
        QVERIFY(Q(script.body).contains(u"/status?code="_qs));
    }

    void oneAddressHoldsOnlyItsShareOfCodes()
    {
        // The smaller share and the codes used up here belong to a separate service, so the other
        // tests neither run under this limit nor find their address refused.
        ServiceOptions options = Options(pki);
        options.codesPerAddress = 3;
        SignInService shared(options);
        QVERIFY2(shared.Start(), shared.Error().c_str());
        const std::string page = test::RequestBytes("GET", "/");
        // HEAD issues no code: it tells the page's headers and size only.
        const test::HttpsReply head = Fetch(test::RequestBytes("HEAD", "/"), &shared);
        QCOMPARE(head.status, 200);
        // A HEAD went before these three GETs, so if it counted, the third would already be
        // refused. The size it announced must fit each page, although each page holds a different
        // code.
        for (int i = 0; i < 3; ++i) {
            const test::HttpsReply got = Fetch(page, &shared);
            QCOMPARE(got.status, 200);
            QCOMPARE(Q(head.Header("content-length")), QString::number(got.body.size()));
        }
        // HEAD still succeeds with the share full, as it asks for no code; the GET after it would
        // need a fourth and gets 429.
        QCOMPARE(Fetch(test::RequestBytes("HEAD", "/"), &shared).status, 200);
        const test::HttpsReply refused = Fetch(page, &shared);
        QCOMPARE(refused.status, 429);
        QVERIFY2(Q(refused.body).contains(u"too many sign-in codes"_qs), refused.body.c_str());

        // The same request from a second loopback address succeeds while the first is at its
        // limit, so the share is counted per address and not for the service as a whole.
        test::HttpsConnection other(shared.Port(), pki.caCert.toStdString(), 20s, "127.0.0.2");
        QVERIFY2(other.Connect(), other.Error().c_str());
        QCOMPARE(other.Exchange(page).status, 200);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The include below brings in
// the moc code for the class, which has to be compiled here because Q_OBJECT stands in a source
// file.
QTEST_GUILESS_MAIN(TestRoutes)
#include "tst_routes.moc"
