#include <QTest>

#include "server/form.h"
#include "server/verify.h"
#include "support/servicetest.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;

// Checking a sign-in request, through the client's own signing and curl against the service.
class TestVerify : public test::SharedServiceTest {
    Q_OBJECT

private slots:
    void clientRequestSignsInOnceOnly()
    {
        // Guards bodies, which the observer fills as requests are served and the checks at the end
        // read.
        std::mutex mutex;
        std::vector<std::string> bodies;
        service->SetRequestObserver([&](const std::string &body) {
            std::lock_guard lock(mutex);
            bodies.push_back(body);
        });
        const std::string code = "ab-1234";
        QVERIFY(service->RegisterCode(code));

        const std::string first = Post(Sign(code));
        // The pattern check comes first because its failure message prints the whole reply. The
        // exact comparison follows.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^[0-9]+\\|Signed in")).match(Q(first)).hasMatch(),
            first.c_str());
        QCOMPARE(Q(first), QStringLiteral("3000|Signed in. You can return to your browser."));

        // The code is signed afresh instead of resending the first request, so the refusal comes
        // from the state of the code and not from a damaged signature.
        const std::string again = Post(Sign(code));
        QCOMPARE(Q(again), QStringLiteral("2000|Refused: code already used"));

        // What reached the server is the client's five pairs in order.
        std::lock_guard lock(mutex);
        // The observer sees the refused request too, hence two bodies. A failed QCOMPARE returns
        // from the test, so front() below is not reached on an empty vector.
        QCOMPARE(bodies.size(), std::size_t(2));
        const ParsedForm form = ParseForm(bodies.front());
        QVERIFY(form.ok);
        QStringList names;
        for (const FormField &field : form.fields)
            names << Q(field.name);
        QCOMPARE(names.join(QLatin1Char(',')), QStringLiteral("dqrl,v,ts,crc,mp"));
    }

    // The pieces of dqrl are joined with commas, so a comma inside a code, UUID or serial could
    // shift where each piece seems to begin. Each row has its own code, because a code that has
    // signed in once is refused the next time.
    void acceptsCodesAndIdentitiesHoldingSeparators_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("serial");

        QTest::newRow("commas in the serial") << "cd-5678" << Q(kUuid) << "S3,X9,,";
        QTest::newRow("commas in the uuid") << "cd-5679"
                                            << "4C4C,4544,2," << Q(kSerial);
        QTest::newRow("empty uuid and serial") << "cd-5680"
                                               << ""
                                               << "";
        QTest::newRow("code holding ,2, and commas") << "x,2,y-1" << Q(kUuid) << Q(kSerial);
        // These characters have a meaning of their own in a form body: & ends a pair, + stands for
        // a space and % starts an escape. The code arrives intact only if the client encodes it
        // and the server decodes it again.
        QTest::newRow("code holding & = + % @ and a space")
            << "a&b=c+d%e@f g-1" << Q(kUuid) << Q(kSerial);
        // toStdString() yields UTF-8, so these five characters travel as seven bytes before form
        // encoding.
        QTest::newRow("non-ASCII code")
            << QStringLiteral("\u00e4\u00f6-12") << Q(kUuid) << Q(kSerial);
        QTest::newRow("code without hyphen") << "nohyphen" << Q(kUuid) << Q(kSerial);
        // The prefix "ab-" takes three bytes, so the code is exactly kMaxCodeBytes long. With the
        // separators and the 40-digit digest, dqrl comes to kMaxCodeBytes + 365 bytes, which the
        // length bound has to admit.
        QTest::newRow("the longest code, UUID and serial a real request holds")
            << Q("ab-" + std::string(CodeRegistry::kMaxCodeBytes - 3, 'x'))
            << Q(std::string(64, 'U')) << Q(std::string(256, 'S'));
        // A comma, 40 hex digits and a comma look just like the real digest between its
        // separators, so this dqrl holds two candidates and still has to verify.
        QTest::newRow("serial looking like a digest")
            << "cd-5681" << Q(kUuid) << ",0123456789abcdef0123456789abcdef01234567,";
    }

    void acceptsCodesAndIdentitiesHoldingSeparators()
    {
        QFETCH(QString, code);
        QFETCH(QString, uuid);
        QFETCH(QString, serial);
        QVERIFY(service->RegisterCode(code.toStdString()));
        const std::string reply
            = Post(Sign(code.toStdString(), uuid.toStdString(), serial.toStdString()));
        QCOMPARE(Q(reply), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    // Accepted stamps have to cover the whole span of time zones plus a modest clock error.
    void acceptsTimeStampOfEveryZone_data()
    {
        QTest::addColumn<int>("zoneOffsetSeconds");
        QTest::addColumn<int>("clockErrorSeconds");

        QTest::newRow("UTC") << 0 << 0;
        QTest::newRow("UTC-12") << -12 * 3600 << 0;
        QTest::newRow("UTC+14") << 14 * 3600 << 0;
        QTest::newRow("UTC+5:30") << 5 * 3600 + 1800 << 0;
        // Zone and clock error pull the same way here to reach the extremes: -43200 - 240 = -43440
        // seconds, and in the next row 50400 + 240 = 50640 seconds.
        QTest::newRow("UTC-12, clock four minutes slow") << -12 * 3600 << -240;
        QTest::newRow("UTC+14, clock four minutes fast") << 14 * 3600 << 240;
    }

    void acceptsTimeStampOfEveryZone()
    {
        QFETCH(int, zoneOffsetSeconds);
        QFETCH(int, clockErrorSeconds);
        const std::string code = FreshCode();
        SigningInputs inputs;
        inputs.signincode = code;
        // The prefix is the part before the first hyphen in upper case, so "ab-1234" gives "AB".
        // Without a hyphen, find() returns npos and substr() takes the whole code.
        inputs.codeprefix = UpperAscii(code.substr(0, code.find('-')));
        inputs.crc = kCrc;
        inputs.masterpwd = "secret";
        inputs.appkey = appkey;
        // The signing call takes its clock as a function, which lets the test shift the UTC
        // reading by the clock error and replace the zone offset independently of the machine's
        // own settings.
        const SignedRequest request = SignRequest(inputs, [&] {
            ClockReading reading = ReadLocalClock();
            reading.utcMilliseconds += std::int64_t { clockErrorSeconds } * 1000;
            reading.offsetSeconds = zoneOffsetSeconds;
            return reading;
        });
        QCOMPARE(
            Q(Post(request)), QStringLiteral("3000|Signed in. You can return to your browser."));
    }

    void refusesRequestThatDoesNotVerify_data()
    {
        QTest::addColumn<QString>("tamper"); // the part of dqrl changed after signing
        QTest::addColumn<qint64>("signedSecondsAway");
        QTest::addColumn<QString>("otherAppkey");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<qint64>("serverSecondsLater");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged"); // what the service's log says instead, if anything

        // A code held and one not are told apart only by a matching signature: the client hears
        // the same for both, the service's log why.
        const QString bad = QStringLiteral("Refused: signature does not match");
        const QString unknown = QStringLiteral("Refused: unknown or expired code");
        const QString stale
            = QStringLiteral("Refused: time stamp out of range (check the computer's clock)");
        QTest::newRow("changed UUID") << "uuid" << 0LL << "" << true << 0LL << unknown << bad;
        QTest::newRow("changed serial") << "serial" << 0LL << "" << true << 0LL << unknown << bad;
        QTest::newRow("changed device digest")
            << "digest" << 0LL << "" << true << 0LL << unknown << bad;
        QTest::newRow("signed with another application key")
            << "" << 0LL << "zzzzzzzzzzzzzzzzz" << true << 0LL << unknown << bad;
        QTest::newRow("unknown code") << "" << 0LL << "" << false << 0LL << unknown << QString();
        QTest::newRow("unknown code, signed with another application key")
            << "" << 0LL << "zzzzzzzzzzzzzzzzz" << false << 0LL << unknown << QString();
        QTest::newRow("expired code") << "" << 301LL << "" << true << 301LL << unknown << QString();
        QTest::newRow("time stamp two days old")
            << "" << -172800LL << "" << true << 0LL << stale << QString();
        QTest::newRow("time stamp two days ahead")
            << "" << 172800LL << "" << true << 0LL << stale << QString();
    }

    void refusesRequestThatDoesNotVerify()
    {
        QFETCH(QString, tamper);
        QFETCH(qint64, signedSecondsAway);
        QFETCH(QString, otherAppkey);
        QFETCH(bool, registered);
        QFETCH(qint64, serverSecondsLater);
        QFETCH(QString, reason);
        QFETCH(QString, logged);

        const std::string code = registered ? FreshCode() : "qq-0000";
        QVERIFY(!code.empty());
        SignedRequest request = Sign(code, kUuid, kSerial, std::chrono::seconds(signedSecondsAway),
            otherAppkey.toStdString());
        const std::size_t digestAt = code.size() + 3 + kUuid.size() + 1;
        if (tamper == QLatin1String("uuid"))
            request.dqrl[code.size() + 3] ^= 1;
        else if (tamper == QLatin1String("serial"))
            request.dqrl.back() ^= 1;
        else if (tamper == QLatin1String("digest"))
            request.dqrl[digestAt] = request.dqrl[digestAt] == 'a' ? 'b' : 'a';
        clockShiftSeconds = serverSecondsLater;

        const std::string reply = Post(request);
        QCOMPARE(Q(reply), QStringLiteral("2000|") + reason);

        // The same request through Verify alone: what the log is told, and whether a held code
        // was reached.
        CodeRegistry codes;
        const auto now = std::chrono::steady_clock::now();
        QVERIFY(!registered || codes.Register(code, now));
        const std::chrono::seconds later(serverSecondsLater);
        const Verdict verdict = Verify(ParseForm(test::FormBody(request)).fields,
            { now + later, std::chrono::system_clock::now() + later }, appkey, codes);
        QCOMPARE(Q(verdict.reason), reason);
        QCOMPARE(Q(verdict.logged), logged);
        QCOMPARE(verdict.reachedCode, !logged.isEmpty());
    }

    void refusesMalformedBody_data()
    {
        QTest::addColumn<QByteArray>("body"); // {name} stands for the signed field's value
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("reason");

        const QByteArray form = "application/x-www-form-urlencoded";
        // The five fields in the one order the server accepts. Rows either append to this template
        // or spell out a variant with a single defect.
        const QByteArray good = "dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp={mp}";
        QTest::newRow("missing mp") << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc={crc}") << form
                                    << "Refused: missing field mp";
        QTest::newRow("missing dqrl") << QByteArray("v={v}&ts={ts}&crc={crc}&mp={mp}") << form
                                      << "Refused: missing field dqrl";
        // With nothing present, the first field in the expected order is the one reported.
        QTest::newRow("empty body") << QByteArray() << form << "Refused: missing field dqrl";
        QTest::newRow("doubled ts")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: field ts given twice";
        // The repeated name is reported as a duplicate, although the pair is also a sixth one and
        // out of order.
        QTest::newRow("doubled dqrl at the end")
            << good + "&dqrl={dqrl}" << form << "Refused: field dqrl given twice";
        QTest::newRow("v before dqrl")
            << QByteArray("v={v}&dqrl={dqrl}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: fields out of order (expected dqrl, v, ts, crc, mp)";
        QTest::newRow("mp before crc")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&mp={mp}&crc={crc}") << form
            << "Refused: fields out of order (expected dqrl, v, ts, crc, mp)";
        QTest::newRow("a sixth field") << good + "&x=1" << form << "Refused: unexpected field";
        QTest::newRow("version 1.4") << QByteArray("dqrl={dqrl}&v=1.4&ts={ts}&crc={crc}&mp={mp}")
                                     << form << "Refused: unsupported client version";
        // A plus sign decodes to a space, so the server compares "1.5 " with the version it
        // supports and finds no exact match.
        QTest::newRow("version with a trailing space")
            << QByteArray("dqrl={dqrl}&v=1.5+&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: unsupported client version";
        // The length of eight digits is right here, so only the case can cause the refusal. The
        // next row has the right case and one digit too few.
        QTest::newRow("crc in lower case")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc=1a2b3c4d&mp={mp}") << form
            << "Refused: malformed crc";
        QTest::newRow("crc of seven digits")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc=1A2B3C4&mp={mp}") << form
            << "Refused: malformed crc";
        QTest::newRow("mp in upper case") << QByteArray(
            "dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp=0123456789ABCDEF0123456789ABCDEF01234567")
                                          << form << "Refused: malformed mp";
        // The signed mp has 40 digits, and the 0 after the placeholder makes it 41.
        QTest::newRow("mp of 41 digits")
            << QByteArray("dqrl={dqrl}&v={v}&ts={ts}&crc={crc}&mp={mp}0") << form
            << "Refused: malformed mp";
        // The sign is written as %2B because a bare + would decode to a space and test something
        // else.
        QTest::newRow("ts with a sign")
            << QByteArray("dqrl={dqrl}&v={v}&ts=%2B{ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed time stamp";
        QTest::newRow("ts empty") << QByteArray("dqrl={dqrl}&v={v}&ts=&crc={crc}&mp={mp}") << form
                                  << "Refused: malformed time stamp";
        // Longer than the 20 digits of the largest unsigned 64-bit number, so the conversion has
        // to notice the overflow instead of wrapping round to some other time.
        QTest::newRow("ts beyond 64 bits")
            << QByteArray("dqrl={dqrl}&v={v}&ts=99999999999999999999999&crc={crc}&mp={mp}") << form
            << "Refused: malformed time stamp";
        QTest::newRow("%G1 in a value")
            << QByteArray("dqrl={dqrl}%G1&v={v}&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed form body (malformed percent "
               "escape in pair 1)";
        // The escape lacks its second digit. It also spoils mp, the fifth pair, but the form error
        // is reported ahead of any check on the field's value.
        QTest::newRow("%4 at the end") << good + "%4" << form
                                       << "Refused: malformed form body (malformed percent "
                                          "escape in pair 5)";
        QTest::newRow("trailing %") << good + "%" << form
                                    << "Refused: malformed form body (malformed percent escape "
                                       "in pair 5)";
        // Names are decoded as well as values, so a broken escape before the equals sign is an
        // error too. Pairs are counted from 1.
        QTest::newRow("% in a name")
            << QByteArray("dqrl={dqrl}&v%=1.5&ts={ts}&crc={crc}&mp={mp}") << form
            << "Refused: malformed form body (malformed percent escape "
               "in pair 2)";
        QTest::newRow("sent as plain text")
            << good << QByteArray("text/plain")
            << "Refused: the body must be application/x-www-form-urlencoded";
    }

    void refusesMalformedBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, reason);

        const std::string code = FreshCode();
        const SignedRequest request = Sign(code);
        std::string text = body.toStdString();
        const std::pair<std::string, std::string> fields[]
            = { { "{dqrl}", request.dqrl }, { "{v}", request.v }, { "{ts}", request.ts },
                  { "{crc}", request.crc }, { "{mp}", request.mp } };
        for (const auto &[placeholder, value] : fields) {
            // Every occurrence is filled in, which the rows with a doubled field rely on. The
            // search restarts at the beginning each time, so it ends only because an encoded value
            // doesn't contain its own placeholder.
            for (std::size_t at = text.find(placeholder); at != std::string::npos;
                 at = text.find(placeholder))
                text.replace(at, placeholder.size(), FormEncode(value));
        }

        // PostForm gives access to status and headers and lets the row choose the content type. A
        // refusal is still an HTTP 200 in plain text, and the outcome is carried by the number at
        // the start of the body.
        const test::HttpsReply reply = PostForm(text, contentType.toStdString());
        QVERIFY2(reply.ok(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        QCOMPARE(Q(reply.Header("content-type")), QStringLiteral("text/plain; charset=utf-8"));
        QCOMPARE(Q(reply.body), QStringLiteral("2000|") + reason);
        // A refusal never uses up the code.
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::Issued);
    }

    void refusesDqrlLongerThanARealOne_data()
    {
        QTest::addColumn<bool>("digestShaped"); // else one byte over the bound

        QTest::newRow("one byte longer than the longest real one") << false;
        QTest::newRow("2 KiB of digest-shaped pieces") << true;
    }

    void refusesDqrlLongerThanARealOne()
    {
        QFETCH(bool, digestShaped);
        const std::string code = FreshCode();
        // Everything in dqrl except the serial: code, three-byte separator, UUID, comma, 40-digit
        // digest, comma. A 7-byte code and a 36-byte UUID, for example, would give 88 bytes,
        // leaving 513 - 88 = 425 for a serial that takes dqrl one byte over the 512 limit.
        const std::size_t around = code.size() + 3 + kUuid.size() + 1 + 40 + 1;
        std::string serial(kMaxDqrlBytes + 1 - around, 'S');
        if (digestShaped) {
            serial.clear();
            // Each piece adds 41 bytes, so dqrl ends up between 2048 and 2088 bytes and offers
            // dozens of places where a digest could seem to start. The length check has to refuse
            // it first.
            while (serial.size() < 2048 - around)
                serial += ",0123456789abcdef0123456789abcdef01234567";
        }
        const SignedRequest request = Sign(code, kUuid, serial);
        // Confirms that the constructed input really exceeds the bound, so a change in the layout
        // of dqrl can't quietly turn this into a different test.
        QVERIFY(request.dqrl.size() > kMaxDqrlBytes);
        QCOMPARE(Q(Post(request)),
            QStringLiteral("2000|Refused: malformed dqrl (longer than 512 bytes)"));
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::Issued);
    }

    void codesMatchWhateverTheCase_data()
    {
        QTest::addColumn<bool>("allUpper"); // else only the first letter

        QTest::newRow("typed in upper case") << true;
        QTest::newRow("first letter in upper case") << false;
    }

    void codesMatchWhateverTheCase()
    {
        QFETCH(bool, allUpper);
        const Page page = LoadPage();
        const std::string &code = page.code;
        // From "ab-1234" this makes "AB-1234" or "Ab-1234".
        const std::string typed
            = allUpper ? UpperAscii(code) : UpperAscii(code.substr(0, 1)) + code.substr(1);
        // The status reply repeats the code as it was typed, while the lookup ignores case. This
        // has to run before the sign-in below, after which the state is no longer issued. The code
        // goes into the URL and the expected JSON unescaped, so it must not contain characters
        // special to either.
        QCOMPARE(Q(GetWithCookie("/status?code=" + typed, page.cookie).body),
            Q("{\"code\":\"" + typed + "\",\"state\":\"issued\"}"));
        QCOMPARE(Q(Post(Sign(typed))),
            QStringLiteral("3000|Signed in. You can return to your browser."));
        // Asking under the original spelling shows that the sign-in reached the page's own code
        // and not a separate entry for the typed one.
        QCOMPARE(service->Registry().StateOf(code, service->Now()), CodeState::SignedIn);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestVerify)
#include "tst_verify.moc"
