#include "entry1.h"

#include "base/bytes.h"
#include "digest/digest.h"
#include "gui/access.h"
#include "gui/diagnostics.h"
#include "gui/livewait.h"
#include "gui/look.h"
#include "gui/masterpass.h"
#include "gui/messages.h"
#include "gui/qtext.h"
#include "gui/waitcursor.h"
#include "signin/fingerprint.h"
#include "signin/intake.h"
#include "signin/probe.h"
#include "signin/reply.h"
#include "signin/signing.h"
#include "signin/transport.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <limits>

TForm1 *Form1 = nullptr;

namespace {

const QColor kSkyBlue(0xA6, 0xCA, 0xF0);

} // namespace

TForm1::TForm1(quorell::Settings given, QWidget *parent)
    : QMainWindow(parent)
    , settings(std::move(given))
{
    // Code that runs during construction (FormCreate and the gate) reaches the window
    // through Form1.
    Form1 = this;
    setupUi(this);
    ApplyLook();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
    Timer1->setTimerType(Qt::PreciseTimer);

    connect(Button1, &QPushButton::clicked, this,
        [this] { quorell::Guarded([this] { Button1Click(); }); });
    connect(
        Timer1, &QTimer::timeout, this, [this] { quorell::Guarded([this] { Timer1Timer(); }); });
    Image1->installEventFilter(this);
    Label3->installEventFilter(this);
    // The logo and the link take no keyboard focus; assistive technology can press them.
    quorell::OfferPressAction(Image1, QAccessible::Button);
    quorell::OfferPressAction(Label3, QAccessible::Link);
    quorell::LeaveOutEmptyMenuBar(this);

    // An error in the creation handler is reported, and the window's creation completes.
    quorell::Guarded([this] { FormCreate(); });
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::ApplyLook()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    setWindowIcon(QIcon(QStringLiteral(":/quorell/icon.png")));
    // The menu has no items: on platforms without a global menu bar it takes no room.
    if (!MainMenu1->isNativeMenuBar())
        MainMenu1->hide();

    // The window's text is sky blue; Label1 and Label2 keep the platform's text colour.
    quorell::SetColor(this, QPalette::WindowText, kSkyBlue);
    const QColor platformText = QApplication::palette().color(QPalette::WindowText);
    quorell::SetColor(Label1, QPalette::WindowText, platformText);
    quorell::SetColor(Label2, QPalette::WindowText, platformText);
    quorell::SetColor(Button1, QPalette::ButtonText, kSkyBlue);
    quorell::SetColor(ovxcode, QPalette::Text, QColor(0xFF, 0x00, 0x00));
    quorell::SetColor(Label3, QPalette::WindowText, QColor(0x00, 0x00, 0xFF));
    quorell::SetColor(Label4, QPalette::WindowText, kSkyBlue);
    QFont footerFont = Label4->font();
    footerFont.setPixelSize(11);
    Label4->setFont(footerFont);

    // Edit boxes and buttons stay above the logo, which overlaps them.
    ovxcode->raise();
    Button1->raise();
    ovxcode->setMaxLength(std::numeric_limits<int>::max());

    Image1->setPixmap(QPixmap(QStringLiteral(":/quorell/logo.png")));
    Label3->setText(QStringLiteral("Click here to view the entire list of products/services where "
                                   "this quorell can be used.\n\nhttps://")
        + quorell::FromUtf8(settings.website));
    Label4->setText(
        quorell::FromUtf8(settings.footerLine1) + u'\n' + quorell::FromUtf8(settings.footerLine2));
    // 396 by 370 at the usual font, larger when the platform's font needs it. Label1 and the
    // footer are sized to their text; the footer stays centred where the layout puts it.
    quorell::FitFormToFont(this, QSize(396, 370), { { Label1, false }, { Label4, true } });
}

void TForm1::FormCreate()
{
    appkey = quorell::AppKeyFrom(settings.appKeyText);
    QApplication::setWindowIcon(Form1->windowIcon());
    // The gate hands over the master password, which signs every request.
    std::optional<std::string> password = quorell::RunStartupGate(settings);
    gatepassed = password.has_value();
    if (password) {
        masterpwd = *password;
        quorell::Wipe(*password);
    }
}

void TForm1::showEvent(QShowEvent *event)
{
    if (!centred) {
        centred = true;
        quorell::CentreOnScreen(this);
    }
    QMainWindow::showEvent(event);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The window paints while a press waits for its tools, and stays until the press is done.
    if (quorell::LiveWait::Active()) {
        event->ignore();
        return;
    }
    bool CanClose = true;
    FormCloseQuery(CanClose);
    if (CanClose)
        event->accept();
    else
        event->ignore();
}

void TForm1::FormCloseQuery(bool &CanClose)
{
    CanClose = Button1->isEnabled();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const auto *widget = static_cast<QWidget *>(watched);
        if (mouse->button() == Qt::LeftButton
            && widget->rect().contains(mouse->position().toPoint())) {
            if (watched == Image1)
                quorell::Guarded([this] { Image1Click(); });
            else if (watched == Label3)
                quorell::Guarded([this] { Label3Click(); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::Image1Click()
{
    const QStringList lines = {
        QStringLiteral("Orvantis"),
        QStringLiteral("Quorell"),
        QStringLiteral("Version 1.5"),
        QString(),
        QStringLiteral("Do you have an IT product/service?"),
        QStringLiteral("Use this to sign-up/sign-in your users too!"),
        QStringLiteral("Email us: ") + quorell::FromUtf8(settings.contactEmail),
        quorell::FromUtf8(settings.website),
    };
    quorell::ShowMessage(this, lines.join(u'\n'));
}

void TForm1::Label3Click()
{
    // Whether a browser could be started is not looked at.
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://")
        + quorell::FromUtf8(settings.registrationHost) + QStringLiteral("/apps/")));
}

void TForm1::StopRequest(std::string_view message, bool closeWindow)
{
    quorell::ShowMessage(this, message);
    if (closeWindow)
        close();
}

namespace {

QString Characters(std::size_t count)
{
    return QString::number(count) + QStringLiteral(" characters");
}

QString DescribeRead(const quorell::FileChecksum &sum)
{
    const QString bytes = QString::number(sum.bytesRead) + QStringLiteral(" bytes read");
    switch (sum.end) {
    case quorell::ReadEnd::Whole:
        return bytes;
    case quorell::ReadEnd::Failed:
        return bytes + QStringLiteral(", then a read failed (")
            + QString::fromLocal8Bit(std::strerror(sum.error)) + u')';
    case quorell::ReadEnd::PastSizeBound:
        return bytes + QStringLiteral(", stopped at the size bound");
    case quorell::ReadEnd::PastTimeBound:
        return bytes + QStringLiteral(", stopped at the time bound");
    }
    return bytes;
}

} // namespace

void TForm1::Button1Click()
{
    // Never entered twice: input is dropped while a press waits, and this holds for any other
    // way of clicking (an accessibility tool's press action, say).
    if (quorell::LiveWait::Active())
        return;
    quorell::PressLog log;

    // 1. Code intake: the box shows the trimmed code whatever the outcome.
    const quorell::CodeIntake code = quorell::IntakeCode(quorell::ToUtf8(ovxcode->text()));
    ovxcode->setText(quorell::FromUtf8(code.signincode));
    log.Stage("1 code", code.accepted ? QStringLiteral("accepted") : QStringLiteral("refused"));
    if (!code.accepted)
        return StopRequest(quorell::kBadCodeMessage, false);

    // 2. The identity tool must be there.
    const bool present = quorell::IdentityToolPresent(settings.identityTool);
    log.Stage("2 identity tool",
        quorell::FromUtf8(settings.identityTool)
            + (present ? QStringLiteral(" is a file")
                       : QStringLiteral(" is missing or not a file")));
    if (!present)
        return StopRequest(quorell::kIncompatibleMessage, true);

    std::string crc, diskserial;
    std::optional<std::string> platformuuid;
    {
        quorell::BusyCursor busy;
        const quorell::LiveWait live;
        const quorell::ToolOptions tools { settings.toolTimeout, live.Hook(), quorell::LogRun };
        // 3. Fingerprint; a file that cannot be opened ends the press through the error
        // report, one that fails part way counts with the bytes read until then.
        const quorell::FileChecksum sum
            = quorell::ChecksumFile(settings.identityTool, { .maxTime = settings.toolTimeout });
        crc = quorell::CRC32Print(sum.crc);
        log.Stage("3 fingerprint", DescribeRead(sum));
        // 4. Machine UUID.
        platformuuid = quorell::ReadPlatformUUID(settings.identityTool, tools);
        log.Stage("4 machine UUID",
            platformuuid ? QStringLiteral("found, ") + Characters(platformuuid->size())
                         : QStringLiteral("none"));
        // 5. First disk's serial (only when the UUID stage went on).
        if (platformuuid) {
            diskserial = quorell::ReadDiskSerial(settings.profilerTool, tools);
            log.Stage("5 disk serial", Characters(diskserial.size()));
        }
    }
    if (!platformuuid)
        return StopRequest(quorell::kNoUniqueIdMessage, true);

    // 6. Signing: the clock is read only now, after every tool has finished.
    const quorell::SignedRequest request = quorell::SignRequest(
        { code.signincode, code.codeprefix, *platformuuid, diskserial, crc, masterpwd, appkey },
        settings.clock);
    log.Stage("6 signing", QStringLiteral("done"));

    // 7. Transport.
    std::string reply;
    {
        quorell::BusyCursor busy;
        const quorell::LiveWait live;
        reply = quorell::PostRequest(
            settings.registrationHost, request, settings.curlTimeout, live.Hook(), quorell::LogRun);
    }
    const bool answered = !quorell::Trim(reply).empty();
    log.Stage("7 transport",
        answered ? QString::number(reply.size()) + QStringLiteral(" bytes of reply")
                 : QStringLiteral("no reply"));
    if (!answered)
        return StopRequest(quorell::kServerProblemMessage, false);

    // 8. Reply and cool-down.
    const quorell::Reply parsed = quorell::ParseReply(reply);
    // Nothing the server wrote reaches the log: the wait as the number it stands for.
    log.Stage("8 reply",
        parsed.hasWait
            ? QStringLiteral("wait ") + quorell::FromUtf8(quorell::DescribeWait(parsed.wait))
                + QStringLiteral(", message of ") + Characters(parsed.message.size())
            : QStringLiteral("no wait field, shown as it came"));
    HandleReply(reply);
}

void TForm1::HandleReply(const std::string &reply)
{
    const quorell::Reply parsed = quorell::ParseReply(reply);
    if (!parsed.hasWait)
        return quorell::ShowMessage(this, reply);

    // Disabled before the message shows, so the window cannot close while it is up.
    Button1->setEnabled(false);
    quorell::ShowMessage(this, parsed.message);
    savedhint = Button1->toolTip();
    Button1->setToolTip(QStringLiteral("Disabled. Wait for ") + quorell::FromUtf8(parsed.wait)
        + QStringLiteral(" millisecs"));
    // A server must not lock the window for weeks: the wait is held for the build's cap at
    // most, however many digits it has, while the hint keeps the server's figure.
    const std::optional<std::chrono::milliseconds> wait
        = quorell::CooldownMilliseconds(parsed.wait, settings.maxWait);
    if (wait) {
        Timer1->setInterval(*wait);
        Timer1->start();
    }
    if (!wait || !Timer1->isActive()) {
        Button1->setEnabled(true);
        Button1->setToolTip(savedhint);
    }
}

void TForm1::Timer1Timer()
{
    Button1->setToolTip(savedhint);
    Button1->setEnabled(true);
    Timer1->stop();
}
