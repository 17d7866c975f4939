/*
 * Builds the settings for a test, opens a main window past the password gate and presses its
 * Proceed button, queuing the answer to each modal window before the call that opens it.
 */
#include "clientfixture.h"

#include <quorell/buildsettings.h>

#include "store/store.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace quorell::test {

Settings TestSettings(const QTemporaryDir &dir)
{
    Settings settings = build::SettingsFor(dir.path().toStdString());
    settings.registrationHost = "signin.test.example:8443";
    settings.helpHost = "help.test.example";
    settings.website = "www.test.example";
    settings.contactEmail = "team@test.example";
    settings.identityTool = dir.filePath(QStringLiteral("no-such-identity-tool")).toStdString();
    settings.profilerTool = dir.filePath(QStringLiteral("no-such-profiler")).toStdString();
    return settings;
}

std::unique_ptr<TForm1> OpenMainWindow(const Settings &settings)
{
    // A store already in the directory is kept, so a test can put its own there before opening the
    // window.
    if (!StoreExists(StorePath(settings.storeDirectory)))
        WriteStoreFor(settings, kTestPassword.toStdString());
    EnterPasswordWhenAsked(kTestPassword);
    auto form = std::make_unique<TForm1>(settings);
    if (!form->GatePassed())
        return nullptr;
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    return form;
}

QStringList PressProceed(TForm1 *form, const QString &code)
{
    Find<QLineEdit>(form, "ovxcode")->setText(code);
    QStringList shown;
    // Has to be queued before click(): a message box's modal loop would hold that call until
    // something dismissed it.
    DismissNextMessage(&shown);
    Find<QPushButton>(form, "Button1")->click();
    return shown;
}

} // namespace quorell::test
