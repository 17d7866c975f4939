// Every text a person reads in the client, or hears from a screen reader where nothing shows,
// written out here once, as it must read. The code keeps each in a constant or a form; the
// other tests use those, so a changed text would pass them: this table is where it fails.

#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/toolfixture.h"

#include "gui/masterpass.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace quorell;
using namespace quorell::test;

namespace {

// Where a text is shown, and what a user does to see it.
enum class Scene {
    BadCode, // Proceed with a code that holds no hyphen
    ServerProblem, // curl prints nothing
    NoUniqueId, // the identity tool prints only blanks
    Incompatible, // no identity tool
    About, // the logo clicked
    MainCaption, // the main window's title
    MainPrompt, // its Label1
    Proceed, // Button1's caption
    ProceedHint, // Button1's tool tip
    Explanation, // Label2
    ProductLink, // Label3
    CooldownStarts, // what a screen reader is told as a reply's wait starts
    CooldownEnds, // and as it ends
    GateRefused, // a wrong password at a later start
    PasswordsDiffer, // the first-time set, typed twice differently
    EmptyPassword, // Start with an empty password box
    FirstTimeCaption, // the input box's title at the first-time set
    RetypePrompt, // and its prompt
    DialogCaption, // the password dialog's title
    DialogPrompt, // its Label1
    DialogNote, // Label2
    HelpLink, // Label3
    Start, // Button1's caption
};

} // namespace

Q_DECLARE_METATYPE(Scene)

class TestTexts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyTextReadsAsDescribed_data();
    void everyTextReadsAsDescribed();

private:
    // What the scene shows: a message's text, a caption, a hint.
    QString Shown(Scene scene);
    QString PressShows(const QString &code);
    QString GateShows(bool withStore, const QString &typed, const QString &retyped);

    std::unique_ptr<ToolFixture> tools;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalWatchdog> watchdog;
    Settings settings;
};

void TestTexts::initTestCase()
{
    tools = std::make_unique<ToolFixture>();
    QVERIFY(tools->ok);
}

void TestTexts::init()
{
    watchdog = std::make_unique<ModalWatchdog>(30000);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    settings = TestSettings(*dir);
    tools->UseIn(settings);
    QVERIFY(tools->SetIdentityOutput(kFixtureIdentityOutput));
}

void TestTexts::cleanup()
{
    delete Form2;
    Form2 = nullptr;
    dir.reset();
    watchdog.reset();
    QVERIFY(tools->RestoreDefaults());
}

void TestTexts::everyTextReadsAsDescribed_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<QString>("text");

    QTest::newRow("a code without a hyphen")
        << Scene::BadCode
        << u"Code does not look correct. Make sure the code is meant for the Orvantis' Quorell "
           "(OVX-QRL)"_qs;
    QTest::newRow("no answer from the service")
        << Scene::ServerProblem
        << u"There was a problem accessing our server! Please check your Internet connection "
           "and try again"_qs;
    QTest::newRow("no unique ID") << Scene::NoUniqueId
                                  << u"Sorry. This computer is not having a unique ID\nWe cannot "
                                     "proceed, sadly"_qs;
#ifdef __APPLE__
    QTest::newRow("no identity tool")
        << Scene::Incompatible << u"This version of Mac is not compatible. Sorry"_qs;
#else
    QTest::newRow("no identity tool")
        << Scene::Incompatible << u"This version of Linux is not compatible. Sorry"_qs;
#endif
    // The contact address and the web site are the deployer's (here the test settings').
    QTest::newRow("about") << Scene::About
                           << u"Orvantis\nQuorell\nVersion 1.5\n\nDo you have an IT "
                              "product/service?\nUse this to sign-up/sign-in your users too!\n"
                              "Email us: team@test.example\nwww.test.example"_qs;
    QTest::newRow("main window's caption") << Scene::MainCaption << u"Orvantis Quorell"_qs;
    QTest::newRow("code prompt") << Scene::MainPrompt
                                 << u"Enter the code you see in your browser"_qs;
    QTest::newRow("Proceed") << Scene::Proceed << u"Proceed"_qs;
    QTest::newRow("Proceed's hint")
        << Scene::ProceedHint << u"Click here after you enter the code seen in your browser"_qs;
    // Two blanks before "Only".
    QTest::newRow("what is sent")
        << Scene::Explanation
        << u"You can enter any IT Product or Service which uses the Orvantis' Quorell (OVX-QRL)  "
           "Only a unique ID of your computer is sent across. Nothing else."_qs;
    QTest::newRow("product list")
        << Scene::ProductLink
        << u"Click here to view the entire list of products/services where this quorell can be "
           "used.\n\nhttps://www.test.example"_qs;

    QTest::newRow("a cool-down starts")
        << Scene::CooldownStarts << u"Proceed is disabled for 8 seconds."_qs;
    QTest::newRow("a cool-down ends") << Scene::CooldownEnds << u"Proceed is enabled again."_qs;

    QTest::newRow("the gate's refusal")
        << Scene::GateRefused << u"OVX-QRL password was not set or was incorrect"_qs;
    QTest::newRow("two entries that differ")
        << Scene::PasswordsDiffer << u"The two passwords did not match!"_qs;
    QTest::newRow("an empty password")
        << Scene::EmptyPassword << u"Please type the OVX-QRL password. It cannot be empty."_qs;
    QTest::newRow("first-time caption")
        << Scene::FirstTimeCaption << u"Setting password for the first time"_qs;
    QTest::newRow("retype prompt") << Scene::RetypePrompt << u"Please type the password again"_qs;
    QTest::newRow("password dialog's caption") << Scene::DialogCaption << u"OVX-QRL Password"_qs;
    QTest::newRow("password prompt") << Scene::DialogPrompt << u"Enter OVX-QRL password"_qs;
    QTest::newRow("the note")
        << Scene::DialogNote
        << u"Note: If this password was not set, clicking Start will create it. Make sure you "
           "remember this password well, as there is NO recovery procedure!"_qs;
    QTest::newRow("help link") << Scene::HelpLink
                               << u"Important note about the OVX-QRL password!"_qs;
    QTest::newRow("Start") << Scene::Start << u"Start"_qs;
}

void TestTexts::everyTextReadsAsDescribed()
{
    QFETCH(Scene, scene);
    QFETCH(QString, text);
    QCOMPARE(Shown(scene), text);
}

QString TestTexts::Shown(Scene scene)
{
    const auto onMainWindow = [this](auto read) -> QString {
        const std::unique_ptr<TForm1> form = OpenMainWindow(settings);
        return form ? read(form.get()) : u"no main window"_qs;
    };
    const auto onDialog = [this](auto read) -> QString {
        TForm2 dialog(settings);
        return read(&dialog);
    };
    const auto label = [](const char *name) {
        return [name](QWidget *window) { return Find<QLabel>(window, name)->text(); };
    };
    const auto button = [](const char *name) {
        return [name](QWidget *window) { return Find<QPushButton>(window, name)->text(); };
    };
    const auto title = [](QWidget *window) { return window->windowTitle(); };

    switch (scene) {
    case Scene::BadCode:
        return PressShows(u"ab12"_qs);
    case Scene::ServerProblem:
        return tools->SetReply(" \n") ? PressShows(u"ab-12"_qs) : QString();
    case Scene::NoUniqueId:
        return tools->SetIdentityOutput(" \n\t") ? PressShows(u"ab-12"_qs) : QString();
    case Scene::Incompatible:
        settings.identityTool = dir->filePath(u"no-such-tool"_qs).toStdString();
        return PressShows(u"ab-12"_qs);
    case Scene::About:
        return onMainWindow([](TForm1 *form) {
            QStringList shown;
            DismissNextMessage(&shown, form);
            QTest::mouseClick(Find<QWidget>(form, "Image1"), Qt::LeftButton);
            return shown.join(u"<next box>"_qs);
        });
    case Scene::MainCaption:
        return onMainWindow(title);
    case Scene::MainPrompt:
        return onMainWindow(label("Label1"));
    case Scene::Proceed:
        return onMainWindow(button("Button1"));
    case Scene::ProceedHint:
        return onMainWindow([](TForm1 *form) { return Find<QWidget>(form, "Button1")->toolTip(); });
    case Scene::Explanation:
        return onMainWindow(label("Label2"));
    case Scene::ProductLink:
        return onMainWindow(label("Label3"));
    case Scene::CooldownStarts:
    case Scene::CooldownEnds:
        if (!tools->SetReply(scene == Scene::CooldownStarts ? "8000|ok" : "1|ok"))
            return {};
        return onMainWindow([scene](TForm1 *form) {
            PressProceed(form, u"ab-12"_qs);
            if (scene == Scene::CooldownEnds
                && !QTest::qWaitFor([form] { return Find<QWidget>(form, "Button1")->isEnabled(); }))
                return u"Proceed still disabled"_qs;
            form->Timer1->stop();
            const auto *said = form->findChild<QLabel *>(u"announcement"_qs);
            return said != nullptr ? said->text() : u"nothing announced"_qs;
        });
    case Scene::GateRefused:
        return GateShows(true, u"not the secret"_qs, QString());
    case Scene::PasswordsDiffer:
        return GateShows(false, u"first"_qs, u"second"_qs);
    case Scene::EmptyPassword:
        return GateShows(false, QString(), QString());
    case Scene::FirstTimeCaption:
    case Scene::RetypePrompt: {
        DialogAnswerer answerer;
        answerer.password = u"first"_qs;
        answerer.retype = u"first"_qs;
        (void)RunStartupGate(settings);
        if (answerer.inputBoxes.size() != 1)
            return u"%1 input boxes"_qs.arg(answerer.inputBoxes.size());
        const DialogAnswerer::InputBox &box = answerer.inputBoxes.front();
        return scene == Scene::FirstTimeCaption ? box.title : box.label;
    }
    case Scene::DialogCaption:
        return onDialog(title);
    case Scene::DialogPrompt:
        return onDialog(label("Label1"));
    case Scene::DialogNote:
        return onDialog(label("Label2"));
    case Scene::HelpLink:
        return onDialog(label("Label3"));
    case Scene::Start:
        return onDialog(button("Button1"));
    }
    return {};
}

// The one message a press with this code shows.
QString TestTexts::PressShows(const QString &code)
{
    const std::unique_ptr<TForm1> form = OpenMainWindow(settings);
    if (!form)
        return u"no main window"_qs;
    return PressProceed(form.get(), code).join(u"<next box>"_qs);
}

// The first message the gate shows when the password is typed (and retyped, at a first start).
QString TestTexts::GateShows(bool withStore, const QString &typed, const QString &retyped)
{
    if (withStore)
        WriteStoreFor(settings, kTestPassword.toStdString());
    DialogAnswerer answerer; // the message boxes and the input box; the dialog is ours
    answerer.password = std::nullopt;
    answerer.retype = retyped;
    OnNextModal([&typed](QWidget *modal) {
        Find<QLineEdit>(modal, "Edit1")->setText(typed);
        Find<QPushButton>(modal, "Button1")->click();
        modal->close(); // when it refused the password and stayed open
    });
    (void)RunStartupGate(settings);
    if (answerer.messages.isEmpty())
        return u"no message"_qs;
    return answerer.messages.front();
}

QUORELL_GUI_TEST_MAIN(TestTexts)
#include "tst_texts.moc"
