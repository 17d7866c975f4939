#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/logcapture.h"
#include "support/servicefixture.h"
#include "support/testing.h"
#include "support/testpki.h"

#include "gui/messages.h"
#include "server/service.h"
#include "signin/probe.h"
#include "signin/transport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>

#include <openssl/hmac.h>
#include <zlib.h>

#include <ctime>

using namespace quorell;
using namespace quorell::test;

namespace {

// The test's own readings of what the client must have sent: form decoding, HMAC-SHA1 and
// CRC-32 straight from OpenSSL and zlib, not through the client's helpers.
QList<QPair<QByteArray, QByteArray>> DecodeForm(const QByteArray &body)
{
    // A list keeps the order sent and any duplicates, and the tests check both order and count.
    // The body is split before decoding, so an encoded & or = inside a value is not taken for a
    // separator.
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = pair.left(eq);
        QByteArray value = pair.mid(eq + 1);
        // Must come before percent-decoding: done afterwards, it would also turn a real plus, sent
        // as %2B, into a blank.
        value.replace('+', ' ');
        pairs.append(
            { QByteArray::fromPercentEncoding(name), QByteArray::fromPercentEncoding(value) });
    }
    return pairs;
}

QByteArray Hmac(const QByteArray &key, const QByteArray &message)
{
    unsigned char digest[20];
    unsigned int length = 0;
    // For an empty key, HMAC still gets the address of a real byte, together with length 0.
    static const unsigned char noKey = 0;
    HMAC(EVP_sha1(),
        key.isEmpty() ? &noKey : reinterpret_cast<const unsigned char *>(key.constData()),
        static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.constData()),
        static_cast<size_t>(message.size()), digest, &length);
    // Lower-case hex text. The tests below use this text itself as the key of the next HMAC, not
    // the 20 bytes behind it.
    return QByteArray(reinterpret_cast<const char *>(digest), length).toHex();
}

QByteArray FileCrc(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = file.readAll();
    const uLong crc = ::crc32(::crc32(0, nullptr, 0),
        reinterpret_cast<const Bytef *>(content.constData()), static_cast<uInt>(content.size()));
    // number() drops leading zeros, so the text is filled up to eight digits: 0xABCD becomes
    // 0000ABCD. If the file cannot be opened the result is empty and matches no checksum sent.
    return QByteArray::number(static_cast<qulonglong>(crc), 16).toUpper().rightJustified(8, '0');
}

constexpr char kUuid[] = "4C4C4544-0042-3510-8052-B4C04F4B4E32";
constexpr char kSerial[] = "S3Z9NB0K123456";
// 19800 seconds. Has to agree with the TZ value in initTestCase, where POSIX writes zones east of
// UTC with a minus sign.
constexpr int kOffsetSeconds = 5 * 3600 + 1800; // the zone set below, east of UTC

} // namespace

// A press of Proceed from end to end: the real window, fixture identity and profiler tools,
// the real curl, and the reference service on 127.0.0.1 with a CA made for the test.
class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requestIsSignedSentAndAnswered();
    void windowPaintsButTakesNoInputWhileTheServerIsSlow();
    void errorReportDuringTheWaitTakesItsClicks();
    void awkwardCodeArrivesIntact();
    void userCurlConfigurationHasNoEffect();
    void errorPageBodiesAreShownWhole_data();
    void errorPageBodiesAreShownWhole();
    void unreachableOrUntrustedServerShowsServerProblem_data();
    void unreachableOrUntrustedServerShowsServerProblem();
    void logSaysWhyAndKeepsEverySecret_data();
    void logSaysWhyAndKeepsEverySecret();

private:
    QStringList Press(const QString &code);
    Settings ClientSettings() const;
    std::unique_ptr<SignInService> StartService(const QString &cert, const QString &key);

    QTemporaryDir pkiDir;
    // Holds the fixture scripts and also serves as HOME, which lets a test plant a .curlrc there.
    QTemporaryDir tools;
    TestPki pki;
    std::unique_ptr<SignInService> service;
    // Guards bodies, which the service's observer fills while a press is under way.
    QMutex bodiesMutex;
    // One entry per request received, from the main service and from the extra ones some tests
    // start; its size shows how often the client sent.
    QList<QByteArray> bodies;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestEndToEnd::initTestCase()
{
    // A fixed zone half an hour off the hour, so that date and time stamp are told apart.
    qputenv("TZ", "IST-5:30");
    // Makes the C library take up the TZ value just set.
    tzset();
    // Only the test's CA, and no proxy, whatever the machine exports.
    pki = MakeTestPki(pkiDir.path());
    QVERIFY2(pki.ok(), qPrintable(pki.error));
    TrustOnlyTestCa(pki);
    // Keeps the configuration in the home folder of whoever runs the tests out of the way.
    qputenv("HOME", QFile::encodeName(tools.path()));

    // The script plays two parts: its output carries the UUID, and the bytes of the script file
    // itself are what the crc field is computed over.
    QVERIFY(WriteFile(tools.filePath(u"identity"_qs),
        QByteArray("#!/bin/sh\nprintf '<plist><dict>\\n\\t<key>IOPlatformUUID</key>\\n\\t"
                   "<string>")
            + kUuid + "</string>\\n</dict></plist>\\n'\n",
        kExecutable));
    // Answers by its joined arguments: the plain call lists the interface, the -XML call gives the
    // serial, anything else prints nothing. The blanks around the serial are there to be trimmed,
    // since the request must carry it without them.
    QVERIFY(WriteFile(tools.filePath(u"profiler"_qs),
        QByteArray("#!/bin/sh\ncase \"$*\" in\n"
                   "SPSerialATADataType) echo 'SATA/SATA Express:' ;;\n"
                   "'-XML SPSerialATADataType') printf '<key>device_serial</key>\\n"
                   "<string>  ")
            + kSerial + "  </string>\\n' ;;\nesac\n",
        kExecutable));
    service = StartService(pki.serverCert, pki.serverKey);
    QVERIFY(service);
}

// Starts a service with the given certificate, so the same code makes the good server and the
// rogue one. The observer is set before Start, so the first request is already recorded. On
// failure the reason is logged and null comes back, which callers have to check.
std::unique_ptr<SignInService> TestEndToEnd::StartService(const QString &cert, const QString &key)
{
    ServiceOptions options = TestServiceOptions(pki);
    options.certFile = cert.toStdString();
    options.keyFile = key.toStdString();
    // This becomes the wait in the signed-in reply, hence "Wait for 400 millisecs" further down.
    options.signedInWait = std::chrono::milliseconds(400);
    auto started = std::make_unique<SignInService>(options);
    started->SetRequestObserver([this](const std::string &body) {
        const QMutexLocker lock(&bodiesMutex);
        bodies.append(QByteArray::fromStdString(body));
    });
    if (!started->Start()) {
        qWarning("service did not start: %s", started->Error().c_str());
        return nullptr;
    }
    return started;
}

// The test's settings with the fixture identity tool and profiler.
Settings TestEndToEnd::ClientSettings() const
{
    Settings settings = TestSettings(*dir);
    settings.identityTool = tools.filePath(u"identity"_qs).toStdString();
    settings.profilerTool = tools.filePath(u"profiler"_qs).toStdString();
    return settings;
}

void TestEndToEnd::init()
{
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
    Settings settings = ClientSettings();
    // Built anew for each test, because one test replaces the service and the new one may listen
    // on another port.
    settings.registrationHost = "127.0.0.1:" + std::to_string(service->Port());
    settings.curlTimeout = std::chrono::seconds(10);
    form = OpenMainWindow(settings);
    QVERIFY(form);
    const QMutexLocker lock(&bodiesMutex);
    bodies.clear();
    // An empty override gives the service its own replies back after a test that scripted them.
    service->SetReplyOverride({});
}

void TestEndToEnd::cleanup()
{
    form.reset();
    dir.reset();
    watchdog.reset();
}

QStringList TestEndToEnd::Press(const QString &code)
{
    return PressProceed(form.get(), code);
}

// Rebuilds each field of the request by hand and compares, then follows the cool-down to its end.
// The code is typed with blanks around it and must arrive without them.
void TestEndToEnd::requestIsSignedSentAndAnswered()
{
    QVERIFY(service->RegisterCode("ab-1234"));
    // The second in which the client takes its stamp is not known, so readings before and after
    // the press bracket it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QStringList shown = Press(u"  ab-1234 "_qs);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.front().startsWith(u"Signed in"_qs), qPrintable(shown.front()));

    QCOMPARE(bodies.size(), 1);
    const auto pairs = DecodeForm(bodies.front());
    QCOMPARE(pairs.size(), 5);
    const QList<QByteArray> names = { "dqrl", "v", "ts", "crc", "mp" };
    for (int i = 0; i < 5; ++i)
        QCOMPARE(pairs[i].first, names[i]);
    const QByteArray ts = pairs[2].second;
    const qint64 stamp = ts.toLongLong();
    // The stamp is the epoch time plus the zone's offset: at 1000000 seconds the client sends
    // 1019800.
    QVERIFY(stamp >= before + kOffsetSeconds && stamp <= after + kOffsetSeconds);
    QCOMPARE(pairs[1].second, QByteArray("1.5"));
    QCOMPARE(pairs[3].second, FileCrc(tools.filePath(u"identity"_qs)));
    // The key is the part of the code before the hyphen in upper case, so "ab-1234" gives AB; the
    // password is the message.
    QCOMPARE(pairs[4].second, Hmac("AB", kTestPassword.toUtf8()));

    // The date pieces are the UTC date of the moment, the time stamp the local wall clock.
    const QDate utc = QDateTime::fromSecsSinceEpoch(stamp - kOffsetSeconds, Qt::UTC).date();
    // Day, application key, year, month and stamp are joined without separators or leading zeros,
    // so 5 March 2024 gives 5, the key, 2024, 3 and the stamp. UTC date and local stamp can
    // disagree: at 19:00 UTC the local clock already reads 00:30 of the next day.
    const QByteArray timekey = QByteArray::number(utc.day())
        + QByteArray::fromStdString(form->appkey) + QByteArray::number(utc.year())
        + QByteArray::number(utc.month()) + ts;
    const QByteArray codedigest = Hmac(timekey, "AB");
    // The hex text of the code digest is the key here. Code, UUID and serial are joined directly,
    // unlike in the field below, where commas part them.
    const QByteArray devicedigest = Hmac(codedigest, QByteArray("ab-1234") + kUuid + kSerial);
    QCOMPARE(
        pairs[0].second, QByteArray("ab-1234,2,") + kUuid + "," + devicedigest + "," + kSerial);

    // The cool-down the service asked for, counted from the dismissal of the message.
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QVERIFY(!proceed->isEnabled());
    QCOMPARE(proceed->toolTip(), u"Disabled. Wait for 400 millisecs"_qs);
    QVERIFY(!form->close());
    QTRY_VERIFY_WITH_TIMEOUT(proceed->isEnabled(), 5000);
    // The layout's own hint is back and the window can be closed again, so nothing of the hold is
    // left.
    QCOMPARE(proceed->toolTip(), u"Click here after you enter the code seen in your browser"_qs);
    QVERIFY(form->close());
}

namespace {

// Counts the paint events a widget receives.
class PaintCounter final : public QObject {
public:
    // Watches this one widget; paint events of its children are not counted.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Lets the event through, so counting does not change what the window does.
        return false;
    }
};

// Posted, so the events wait in the queue and are delivered by the event loop that runs during the
// press. They are allocated with new because postEvent takes ownership. The release names no held
// button, as Qt reports the state after the event.
void PostClick(QWidget *widget)
{
    const QPointF centre = QRectF(widget->rect()).center();
    for (const QEvent::Type type : { QEvent::MouseButtonPress, QEvent::MouseButtonRelease }) {
        QCoreApplication::postEvent(widget,
            new QMouseEvent(type, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
    }
}

// Stands where Qt's accessibility bridge does: an application event filter installed before the
// press, which takes a key as the window system gives it to a window, asks the screen reader,
// and hands it back to the window when the screen reader does not take it.
class ScreenReaderStandIn final : public QObject {
public:
    ScreenReaderStandIn() { QCoreApplication::instance()->installEventFilter(this); }
    ~ScreenReaderStandIn() override { QCoreApplication::instance()->removeEventFilter(this); }
    ScreenReaderStandIn(const ScreenReaderStandIn &) = delete;
    ScreenReaderStandIn &operator=(const ScreenReaderStandIn &) = delete;

    QStringList offered;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !event->spontaneous() || !watched->isWindowType())
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        offered << key->text();
        QCoreApplication::postEvent(
            watched, new QKeyEvent(QEvent::KeyPress, key->key(), key->modifiers(), key->text()));
        return true;
    }
};

void PostKey(QWidget *widget, Qt::Key key, const QString &text)
{
    for (const QEvent::Type type : { QEvent::KeyPress, QEvent::KeyRelease })
        QCoreApplication::postEvent(widget, new QKeyEvent(type, key, Qt::NoModifier, text));
}

} // namespace

void TestEndToEnd::windowPaintsButTakesNoInputWhileTheServerIsSlow()
{
    SignInService *server = service.get();
    service->SetReplyOverride([server](const std::string &) {
        server->SleepUnlessStopped(std::chrono::milliseconds(1500));
        return RouteReply { 200, "text/plain", "1|slow", {} };
    });
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    auto *logo = Find<QLabel>(form.get(), "Image1");
    const PaintCounter counter(form.get());
    const ScreenReaderStandIn screenReader;
    code->setFocus();

    // Part-way through the wait: a timer fires, the window is asked to repaint, and the user
    // clicks Proceed and the logo, types, presses Space on Proceed, turns the wheel and tries
    // to close the window. A second timer then counts the paints the request brought.
    QElapsedTimer sincePress;
    sincePress.start();
    qint64 firedAt = -1;
    bool closed = true;
    int paintsBefore = -1;
    int paintsAfter = -1;
    QTimer::singleShot(500, form.get(), [&] {
        firedAt = sincePress.elapsed();
        paintsBefore = counter.paints;
        form->update();
        PostClick(proceed);
        PostClick(logo);
        PostKey(code, Qt::Key_X, u"x"_qs);
        PostKey(proceed, Qt::Key_Space, u" "_qs);
        // A key as the keyboard gives it: the screen reader is offered it; handed back, it is
        // dropped too.
        QTest::keyClick(form->windowHandle(), Qt::Key_Y);
        const QPointF centre = QRectF(code->rect()).center();
        QCoreApplication::postEvent(code,
            new QWheelEvent(centre, code->mapToGlobal(centre), QPoint(), QPoint(0, 120),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
        closed = form->close();
    });
    QTimer::singleShot(900, form.get(), [&] { paintsAfter = counter.paints; });
    const QStringList shown = Press(u"ab-1"_qs);
    // On time, while the server still sleeps on the request.
    QVERIFY2(firedAt >= 500 && firedAt < 1200, qPrintable(QString::number(firedAt)));
    QVERIFY2(paintsAfter > paintsBefore,
        qPrintable(QStringLiteral("%1 paints, then %2").arg(paintsBefore).arg(paintsAfter)));
    QVERIFY(!closed);
    QCOMPARE(shown, QStringList { u"slow"_qs });
    QCOMPARE(screenReader.offered, QStringList { u"y"_qs });

    // Nothing of it was kept for later: one request, no about box, the code as it was, and the
    // window still there once the cool-down is over.
    QTest::qWait(300);
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(code->text(), u"ab-1"_qs);
    QVERIFY(form->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(proceed->isEnabled(), 5000);
}

void TestEndToEnd::errorReportDuringTheWaitTakesItsClicks()
{
    SignInService *server = service.get();
    service->SetReplyOverride([server](const std::string &) {
        server->SleepUnlessStopped(std::chrono::milliseconds(800));
        return RouteReply { 200, "text/plain", "1|after the report", {} };
    });
    // A handler fails while the press waits: its error report must answer a real click, or
    // the press could never end.
    QTimer::singleShot(
        300, form.get(), [] { Guarded([] { throw std::runtime_error("Failed in a timer"); }); });
    QStringList reports;
    QStringList shown;
    // The handler for the later message is set up before the report is clicked away, because that
    // click lets the press go on to it.
    OnNextModal([&](QWidget *report) {
        reports << ModalText(report);
        DismissNextMessage(&shown, report);
        // A real mouse event, not click(): calling click() would work even if the block on input
        // swallowed the user's events, and the test would prove nothing.
        if (auto *carryOn = report->findChild<QPushButton *>(u"continueButton"_qs))
            QTest::mouseClick(carryOn, Qt::LeftButton);
    });
    Find<QLineEdit>(form.get(), "ovxcode")->setText(u"ab-1"_qs);
    QElapsedTimer elapsed;
    elapsed.start();
    Find<QPushButton>(form.get(), "Button1")->click();
    // Well below curl's limit of 10 seconds set in init, so a press that only ended through that
    // limit would fail here.
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    // The report adds the full stop; the exception's text has none.
    QCOMPARE(reports, QStringList { u"Failed in a timer."_qs });
    QCOMPARE(shown, QStringList { u"after the report"_qs });
}

void TestEndToEnd::awkwardCodeArrivesIntact()
{
    // Holds what could be misread on the way: & = + % in a form body, @ and the quote on curl's
    // command line, a comma as in the dqrl field, blanks and a letter outside ASCII.
    const QString code = u"a b\"&=@+%,é-x y"_qs;
    service->SetReplyOverride([](const std::string &) {
        return RouteReply { 200, "text/plain", "1|seen", {} };
    });
    QCOMPARE(Press(code), QStringList { u"seen"_qs });
    QCOMPARE(bodies.size(), 1);
    const auto pairs = DecodeForm(bodies.front());
    QCOMPARE(pairs.size(), 5);
    // Compared at both ends and not split at commas, as the code contains one itself.
    QVERIFY(pairs[0].second.startsWith(QByteArray(code.toUtf8() + ",2," + kUuid + ",")));
    QVERIFY(pairs[0].second.endsWith(QByteArray(QByteArray(",") + kSerial)));
    // The key ends at the hyphen and keeps its inner blank. Only ASCII letters are raised: é stays
    // the bytes c3 a9.
    QCOMPARE(pairs[4].second, Hmac("A B\"&=@+%,\xc3\xa9", kTestPassword.toUtf8()));
}

void TestEndToEnd::userCurlConfigurationHasNoEffect()
{
    // HOME points at the tools folder: a .curlrc there would add a field, a header and a
    // different address if curl read it.
    QVERIFY(WriteFile(tools.filePath(u".curlrc"_qs),
        "data = \"injected=1\"\nheader = \"X-Injected: 1\"\nurl = \"https://127.0.0.1:1/\"\n"
        "output = \"/dev/null\"\n"));
    service->SetReplyOverride([](const std::string &) {
        return RouteReply { 200, "text/plain", "1|plain", {} };
    });
    const QStringList shown = Press(u"ab-1"_qs);
    // Removed before the checks, since a failing one returns at once and would leave the file for
    // the tests that follow.
    QFile::remove(tools.filePath(u".curlrc"_qs));
    QCOMPARE(shown, QStringList { u"plain"_qs });
    QCOMPARE(bodies.size(), 1);
    // Five fields, so "injected=1" was not added. The message "plain" shows that neither the other
    // address nor the output to /dev/null took effect.
    QCOMPARE(DecodeForm(bodies.front()).size(), 5);
}

void TestEndToEnd::errorPageBodiesAreShownWhole_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("404") << 404 << QByteArray("<h1>Not Found</h1>\n");
    QTest::newRow("500") << 500 << QByteArray("Internal error");
}

// The HTTP status makes no difference: a body without a bar is shown as it came, tags and line end
// included, and starts no cool-down.
void TestEndToEnd::errorPageBodiesAreShownWhole()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    service->SetReplyOverride([status, body](const std::string &) {
        return RouteReply { status, "text/html", body.toStdString(), {} };
    });
    QCOMPARE(Press(u"ab-1"_qs), QStringList { QString::fromUtf8(body) });
    QVERIFY(Find<QPushButton>(form.get(), "Button1")->isEnabled());
}

void TestEndToEnd::unreachableOrUntrustedServerShowsServerProblem_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("blank reply") << u"blank"_qs;
    QTest::newRow("connection refused") << u"refused"_qs;
    QTest::newRow("certificate the CA did not sign") << u"rogue"_qs;
    QTest::newRow("server that never answers, past the bound") << u"silent"_qs;
}

void TestEndToEnd::unreachableOrUntrustedServerShowsServerProblem()
{
    QFETCH(QString, how);
    Settings settings = ClientSettings();
    // Short, so that the silent row gives up after about a second although the server sleeps for
    // 20.
    settings.curlTimeout = std::chrono::seconds(1);
    std::unique_ptr<SignInService> rogue;
    int port = service->Port();
    if (how == u"blank"_qs) {
        service->SetReplyOverride([](const std::string &) {
            return RouteReply { 200, "text/plain", " \r\n\t\n", {} };
        });
    } else if (how == u"refused"_qs) {
        // Started only to obtain a port, then stopped, so the client is sent to an address that
        // refuses connections.
        rogue = StartService(pki.serverCert, pki.serverKey);
        QVERIFY(rogue);
        port = rogue->Port();
        rogue.reset(); // nothing listens there any more
    } else if (how == u"rogue"_qs) {
        // A working server whose certificate the test's CA did not sign; curl has been told to
        // trust that CA alone.
        rogue = StartService(pki.rogueCert, pki.rogueKey);
        QVERIFY(rogue);
        port = rogue->Port();
    } else {
        SignInService *server = service.get();
        service->SetReplyOverride([server](const std::string &) {
            server->SleepUnlessStopped(std::chrono::seconds(20));
            return RouteReply { 200, "text/plain", "1|too late", {} };
        });
    }
    settings.registrationHost = "127.0.0.1:" + std::to_string(port);
    // The window gets its settings when it is opened, so the one from init is replaced to bring in
    // the new port and time limit.
    form.reset();
    form = OpenMainWindow(settings);
    QVERIFY(form);

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(Press(u"ab-1"_qs), QStringList { QString::fromUtf8(kServerProblemMessage.data()) });
    // Far less than the 20 seconds the silent server sleeps, so it was the client's limit that
    // ended the wait.
    QVERIFY(elapsed.elapsed() < 8000);
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QVERIFY(proceed->isEnabled());
    QVERIFY(!form->Timer1->isActive());
    QVERIFY(form->isVisible());
    // The handler of this row may still be asleep, so the service is stopped and replaced; init
    // picks up the new port.
    if (how == u"silent"_qs) {
        service->Stop();
        service = StartService(pki.serverCert, pki.serverKey);
        QVERIFY(service);
    }
}

void TestEndToEnd::logSaysWhyAndKeepsEverySecret_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("said"); // lines the log must hold, each in part
    // The 102 bytes are the code's 7, the UUID's 36, the digest's 40, the serial's 14, the digit 2
    // and four commas. The log gives the length in place of the value.
    QTest::newRow("signed in")
        << u"signed-in"_qs
        << QStringList { u"press started"_qs,
               u"/identity' -d2 -a -c IOPlatformExpertDevice -> exit code 0 after"_qs,
               u"curl -q -s -S --max-time 10.000 -X POST"_qs, u"dqrl=(102 bytes)"_qs,
               u"8 reply -> wait 400 ms"_qs };
    QTest::newRow("identity tool past its bound")
        << u"hung"_qs
        << QStringList { u"2 identity tool ->"_qs,
               u"/hung-identity' -d2 -a -c IOPlatformExpertDevice -> passed its deadline of 400 ms"_qs,
               u"4 machine UUID -> none"_qs };
    // 60 is curl's exit code for a certificate it cannot verify.
    QTest::newRow("certificate the CA did not sign")
        << u"rogue"_qs
        << QStringList { u"-> exit code 60 after"_qs, u"curl said: curl: (60) SSL certificate"_qs,
               u"7 transport -> no reply"_qs };
}

// The log tells why a press failed, and never holds the password, the application key, the
// sign-in code, mp, the device digest, the machine's identity or the server's message.
void TestEndToEnd::logSaysWhyAndKeepsEverySecret()
{
    QFETCH(QString, how);
    QFETCH(QStringList, said);
    Settings settings = ClientSettings();
    settings.registrationHost = "127.0.0.1:" + std::to_string(service->Port());
    settings.curlTimeout = std::chrono::seconds(10);
    // Applies to all rows, so the ordinary fixture tools have to finish within 400 ms too.
    settings.toolTimeout = std::chrono::milliseconds(400);
    std::unique_ptr<SignInService> rogue;
    QStringList expected { u"Signed in"_qs };
    if (how == u"signed-in"_qs) {
        QVERIFY(service->RegisterCode("ab-1234"));
    } else if (how == u"hung"_qs) {
        // exec lets sleep take over the shell's process, so ending the tool ends the sleep as well
        // and leaves no child behind.
        QVERIFY(WriteFile(
            tools.filePath(u"hung-identity"_qs), "#!/bin/sh\nexec sleep 3600\n", kExecutable));
        settings.identityTool = tools.filePath(u"hung-identity"_qs).toStdString();
        expected = { QString::fromUtf8(kNoUniqueIdMessage.data()) };
    } else {
        rogue = StartService(pki.rogueCert, pki.rogueKey);
        QVERIFY(rogue);
        settings.registrationHost = "127.0.0.1:" + std::to_string(rogue->Port());
        expected = { QString::fromUtf8(kServerProblemMessage.data()) };
    }

    // Begins before the window is opened, so what is logged while opening is searched for secrets
    // too.
    LogCapture log;
    form.reset();
    form = OpenMainWindow(settings);
    QVERIFY(form);
    const QStringList shown = Press(u"ab-1234"_qs);
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.front().startsWith(expected.front()), qPrintable(shown.front()));

    for (const QString &line : said)
        QVERIFY2(log.text.contains(line), qPrintable(line + u"\nnot in:\n"_qs + log.text));
    // The application key is looked for in both forms, as written in the settings and as the
    // window holds it.
    const QStringList secrets = { kTestPassword, QString::fromStdString(settings.appKeyText),
        QString::fromStdString(form->appkey), u"ab-1234"_qs, QLatin1String(kUuid),
        QLatin1String(kSerial), u"Signed in"_qs };
    for (const QString &secret : secrets)
        QVERIFY2(!log.text.contains(secret), qPrintable(secret + u" in:\n"_qs + log.text));
    // mp and the device digest are 40 hex digits; nothing of that shape is logged.
    static const QRegularExpression digest(u"[0-9A-Fa-f]{40}"_qs);
    // The UUID would slip past this pattern because its hyphens break the run of digits; it is
    // searched for by value above.
    QVERIFY2(!log.text.contains(digest), qPrintable(log.text));
}

QUORELL_GUI_TEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
