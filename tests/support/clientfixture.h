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

Settings TestSettings(const QTemporaryDir &dir);

// Passes the gate with the test password and shows the window.
std::unique_ptr<TForm1> OpenMainWindow(const Settings &settings);

// Types code into the code box and presses Proceed; gives the texts of the message boxes
// the press showed, each dismissed with OK.
QStringList PressProceed(TForm1 *form, const QString &code);

} // namespace quorell::test
