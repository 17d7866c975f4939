#include "entry1.h"

#include "digest/digest.h"
#include "gui/announce.h"
#include "gui/diagnostics.h"
#include "gui/emptymenubar.h"
#include "gui/livewait.h"
#include "gui/look.h"
#include "gui/masterpass.h"
#include "gui/messages.h"
#include "gui/pressaction.h"
#include "gui/qtext.h"
#include "gui/waitcursor.h"
#include "signin/press.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <optional>

TForm1 *Form1 = nullptr;

namespace {

const QColor kSkyBlue(0xA6, 0xCA, 0xF0);

// How long a cool-down lasts, as a screen reader says it: in seconds, rounded up, and in
// minutes from two minutes on.
QString SpokenDuration(std::chrono::milliseconds wait)
{
    if (wait < std::chrono::seconds(1))
        return QStringLiteral("less than a second");
    const auto count = [](qint64 amount, const char *unit) -> QString {
        return QString::number(amount) + u' ' + QLatin1String(unit)
            + (amount == 1 ? QString() : QStringLiteral("s"));
    };
    const qint64 seconds = (wait.count() + 999) / 1000;
    if (seconds < 120)
        return count(seconds, "second");
    const QString minutes = count(seconds / 60, "minute");
    return seconds % 60 == 0 ? minutes : minutes + u' ' + count(seconds % 60, "second");
}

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

    // The described colours were chosen for a light window, which the window keeps whatever
    // the desktop's palette, and they are set on it. The window's text is sky blue; Label1 and
    // Label2 keep the palette's text colour.
    const QPalette light = quorell::KeepLightPalette(this);
    quorell::SetColor(this, QPalette::WindowText, kSkyBlue);
    const QColor platformText = light.color(QPalette::WindowText);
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

void TForm1::Button1Click()
{
    // Never entered twice: input is dropped while a press waits, and this holds for any other
    // way of clicking (an accessibility tool's press action, say).
    if (quorell::LiveWait::Active())
        return;
    quorell::PressLog log;
    // While the press waits for its tools and curl, the busy cursor shows and the window
    // paints but takes no input.
    std::optional<quorell::BusyCursor> busy;
    std::optional<quorell::LiveWait> live;
    quorell::PressHooks hooks;
    hooks.showCode = [this](const std::string &code) { ovxcode->setText(quorell::FromUtf8(code)); };
    hooks.waitBegins = [&] {
        busy.emplace();
        live.emplace();
    };
    hooks.waitEnds = [&] {
        live.reset();
        busy.reset();
    };
    hooks.whileWaiting = quorell::LiveWait::Pump;
    hooks.stage = [&log](const char *stage, const std::string &outcome) {
        log.Stage(stage, quorell::FromUtf8(outcome));
    };
    hooks.ran = quorell::LogRun;

    const quorell::PressOutcome outcome
        = quorell::Press(quorell::ToUtf8(ovxcode->text()), settings, masterpwd, appkey, hooks);
    if (outcome.stop != quorell::PressStop::None)
        return StopRequest(outcome.message, outcome.closesWindow);
    HandleReply(outcome);
}

void TForm1::HandleReply(const quorell::PressOutcome &outcome)
{
    const quorell::Reply &parsed = outcome.parsed;
    if (!parsed.hasWait)
        return quorell::ShowMessage(this, outcome.reply);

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
        return;
    }
    // The focus has left the disabled Proceed for the code box, and a screen reader says why.
    quorell::Announce(
        this, QStringLiteral("Proceed is disabled for ") + SpokenDuration(*wait) + u'.');
}

void TForm1::Timer1Timer()
{
    Button1->setToolTip(savedhint);
    Button1->setEnabled(true);
    Timer1->stop();
    quorell::Announce(this, QStringLiteral("Proceed is enabled again."));
}
