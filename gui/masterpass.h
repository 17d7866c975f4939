#pragma once

#include "base/settings.h"
#include "ui_masterpass.h"

#include <QDialog>

#include <optional>
#include <string>

// The master password dialog. It checks the typed password against the store beside the
// executable, or sets it (typed twice) when there is none. Its one outcome is masterpwd.
class TForm2 final : public QDialog, private Ui::TForm2 {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm2)

public:
    explicit TForm2(quorell::Settings settings, QWidget *parent = nullptr);

    std::string pwdhash;
    std::string pwdfile;
    std::string masterpwd; // the password as typed and trimmed; empty until checked or set

    void Button1Click();
    void FormCreate();
    void Label3Click();

    // Gives up the dialog's window, and clears its password box, once the gate has passed;
    // the object and its fields stay.
    void Retire();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ReadStoreHash();
    // The first-time set's second entry, trimmed; nothing when the input box was cancelled.
    std::optional<std::string> AskAgain();

    quorell::Settings settings;
};

extern TForm2 *Form2;

namespace quorell {

inline constexpr std::string_view kGateRefusedMessage
    = "OVX-QRL password was not set or was incorrect";
inline constexpr std::string_view kPasswordsDifferMessage = "The two passwords did not match!";
inline constexpr std::string_view kEmptyPasswordMessage
    = "Please type the OVX-QRL password. It cannot be empty.";

// Shows the password dialog modally. Returns the master password when it was checked or set;
// otherwise shows the refusal and returns nothing, and the caller ends the process without
// showing its window.
std::optional<std::string> RunStartupGate(const Settings &settings);

} // namespace quorell
