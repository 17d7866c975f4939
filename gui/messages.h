#pragma once

#include <QString>

#include <exception>
#include <string_view>

class QWidget;

namespace quorell {

inline constexpr char16_t kApplicationTitle[] = u"Orvantis Quorell";

// A modal box with the text (always plain text, never HTML) and one OK button.
void ShowMessage(QWidget *parent, const QString &text);
void ShowMessage(QWidget *parent, std::string_view utf8Text);

// The error report for an error no handler catches: a modal box titled with the
// application's title showing the error's text with a full stop, offering to continue
// (back to the event loop) or to end the program (exit code 0).
void ReportException(const std::exception_ptr &error);

// Ends the process at once with exit code 0, after putting the screen cursor back.
[[noreturn]] void EndProgram();

// Runs an event handler; an exception that escapes it goes to the error report and the rest
// of the handler is skipped.
template <typename Handler> void Guarded(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (...) {
        ReportException(std::current_exception());
    }
}

} // namespace quorell
