#include "masterpass.h"

#include "base/bytes.h"
#include "digest/digest.h"
#include "gui/diagnostics.h"
#include "gui/look.h"
#include "gui/messages.h"
#include "gui/pressaction.h"
#include "gui/qtext.h"
#include "store/gate.h"
#include "store/store.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QStyle>
#include <QUrl>

#include <algorithm>

TForm2 *Form2 = nullptr;

namespace {

// Password boxes show "*" for every character, as the platform's dot would not.
const QString kMaskStyle = QStringLiteral("QLineEdit { lineedit-password-character: 42; }");

// Room a title bar takes beside its title: the icon, and the buttons to minimise, maximise
// and close.
constexpr int kTitleBarButtons = 120;

} // namespace

TForm2::TForm2(quorell::Settings given, QWidget *parent)
    : QDialog(parent)
    , settings(std::move(given))
{
    setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowModality(Qt::ApplicationModal);
    // The described colours were chosen for a light window, which it keeps on any desktop. The
    // mask's style sheet is the box's alone (on the dialog it would give every label the
    // desktop's palette), and a box with a style sheet inherits no palette: it is given its own.
    const QPalette light = quorell::KeepLightPalette(this);
    Edit1->setStyleSheet(kMaskStyle);
    Edit1->setPalette(light);

    quorell::SetColor(Button1, QPalette::Button, QColor(0xFF, 0x00, 0x00));
    quorell::SetColor(Label3, QPalette::WindowText, QColor(0x00, 0x00, 0xFF));
    // 310 by 268 at the usual font, larger when the platform's font needs it; Label1 is sized
    // to its text.
    quorell::FitFormToFont(this, QSize(310, 268), { { Label1, false } });

    connect(Button1, &QPushButton::clicked, this,
        [this] { quorell::Guarded([this] { Button1Click(); }); });
    Label3->installEventFilter(this);
    // The help link takes no keyboard focus; assistive technology can press it.
    quorell::OfferPressAction(Label3, QAccessible::Link);

    // An error while reading the store is reported, and the dialog is still created.
    quorell::Guarded([this] { FormCreate(); });
}

void TForm2::FormCreate()
{
    masterpwd.clear();
    pwdfile = quorell::StorePath(settings.storeDirectory);
    pwdhash.clear();
    if (quorell::StoreExists(pwdfile))
        ReadStoreHash();
    else
        qCInfo(quorell::lcStore).noquote()
            << "store" << quorell::FromUtf8(pwdfile) << "missing: a new password will be set";
}

void TForm2::Button1Click()
{
    // The copies of the password made here are wiped once the gate has decided.
    QByteArray typed = Edit1->text().toUtf8();
    std::string password = quorell::Trim(
        std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
    std::string retyped;
    const auto wipe = qScopeGuard([&] {
        typed.fill('\0');
        quorell::Wipe(password);
        quorell::Wipe(retyped);
    });
    Edit1->setText(quorell::FromUtf8(password));

    quorell::GateOutcome outcome = quorell::CheckPassword(pwdfile, settings.passwordKey, password);
    quorell::LogGate(pwdfile, outcome);
    // An empty master password could never pass the gate: the user types one.
    if (outcome.step == quorell::GateStep::Empty)
        return quorell::ShowMessage(this, quorell::kEmptyPasswordMessage);
    if (outcome.step == quorell::GateStep::TypeAgain) {
        std::optional<std::string> again = AskAgain();
        if (again) {
            retyped = std::move(*again);
            // A failed write throws: the dialog stays open for another press.
            quorell::LogStore(pwdfile, [&] {
                outcome = quorell::SetPassword(pwdfile, settings.passwordKey, password, retyped);
                return "";
            });
            quorell::LogGate(pwdfile, outcome);
            if (outcome.step == quorell::GateStep::Differ)
                quorell::ShowMessage(this, quorell::kPasswordsDifferMessage);
        }
    }
    if (outcome.storeRead)
        pwdhash = outcome.pwdhash;
    if (outcome.step == quorell::GateStep::Passed)
        masterpwd = quorell::ToUtf8(Edit1->text());
    done(QDialog::Accepted);
}

std::optional<std::string> TForm2::AskAgain()
{
    QInputDialog again(this);
    again.setStyleSheet(kMaskStyle);
    const QString title = QStringLiteral("Setting password for the first time");
    again.setWindowTitle(title);
    again.setLabelText(QStringLiteral("Please type the password again"));
    again.setTextEchoMode(QLineEdit::Password);
    again.setTextValue(QString());
    // Wide enough for window managers to show the whole title beside their buttons; the title
    // font is often bold and a little larger than the dialog's. The box sizes itself to its
    // contents, so the room is given to its line edit.
    if (auto *edit = again.findChild<QLineEdit *>()) {
        const QMargins margins
            = again.layout() != nullptr ? again.layout()->contentsMargins() : QMargins();
        edit->setMinimumWidth(QFontMetrics(again.font()).horizontalAdvance(title) * 5 / 4
            + kTitleBarButtons - margins.left() - margins.right());
    }
    if (again.exec() != QDialog::Accepted)
        return std::nullopt;
    std::string retyped = quorell::Trim(quorell::ToUtf8(again.textValue()));
    again.setTextValue(QString());
    return retyped;
}

void TForm2::ReadStoreHash()
{
    quorell::LogStore(pwdfile, [this] {
        pwdhash = quorell::ReadStore(pwdfile);
        return "read";
    });
}

void TForm2::Label3Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + quorell::FromUtf8(settings.helpHost)
        + QStringLiteral("#passwd")));
}

void TForm2::Retire()
{
    // The box holds the password too; nothing shows it again.
    Edit1->clear();
    destroy();
}

void TForm2::keyPressEvent(QKeyEvent *event)
{
    // Neither Escape nor Return ends the dialog or presses Start.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void TForm2::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // On the screen's centre, as the main window stands, rather than where Qt's guess of the
    // window frame would put it.
    quorell::CentreOnScreen(this);
}

bool TForm2::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Label3 && event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton
            && Label3->rect().contains(mouse->position().toPoint())) {
            quorell::Guarded([this] { Label3Click(); });
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

namespace quorell {

std::optional<std::string> RunStartupGate(const Settings &settings)
{
    // The dialog lives until the process ends, as Form2; the main window signs with the
    // password handed to it. Only tests run the gate more than once.
    delete Form2;
    Form2 = nullptr;
    auto *dialog = new TForm2(settings);
    Form2 = dialog;
    dialog->exec();
    if (dialog->masterpwd.empty()) {
        ShowMessage(nullptr, kGateRefusedMessage);
        return std::nullopt;
    }
    // Its window goes, so that it leaves the accessibility tree that screen readers walk.
    dialog->Retire();
    return dialog->masterpwd;
}

} // namespace quorell
