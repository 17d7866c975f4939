#pragma once

// A main window that has passed the start-up gate, with its settings pointing into a
// temporary directory: the store lives there and the tools default to missing paths.

#include "gui/client.h"
#include "gui/entry1.h"
#include "guitest.h"

#include <QTemporaryDir>

#include <memory>

namespace quorell::test {

inline const QString kTestPassword = QStringLiteral("secret");

inline Settings TestSettings(const QTemporaryDir &dir)
{
    Settings settings = Settings::FromBuild(dir.path().toStdString());
    settings.registrationHost = "signin.test.example:8443";
    settings.helpHost = "help.test.example";
    settings.website = "www.test.example";
    settings.contactEmail = "team@test.example";
    settings.identityTool = dir.filePath(QStringLiteral("no-such-identity-tool")).toStdString();
    settings.profilerTool = dir.filePath(QStringLiteral("no-such-profiler")).toStdString();
    return settings;
}

// Passes the gate with the test password and shows the window.
inline std::unique_ptr<TForm1> OpenMainWindow(const Settings &settings)
{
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

} // namespace quorell::test
