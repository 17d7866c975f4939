#pragma once

#include <QString>

class QLineEdit;

// What assistive technology hears of a box that hides its text (a password box).
namespace quorell {

// What the box shows for text: one echo character (the style's, "*" here) for each UTF-16
// unit, as its displayed text has, so that offsets still match the box's text; nothing where
// the box echoes nothing.
QString Echo(const QLineEdit &box, const QString &text);

// Nothing typed into a box that hides its text reaches assistive technology: Qt's own events
// for such a box carry each character typed, removed or replaced in clear, whatever the box
// shows, and a screen reader speaks them. Their text is handed on as the box's echo. Once
// installed it stays for the whole process; calling this again puts it back on top of any
// handler installed since.
void MaskPasswordsForAssistiveTechnology();

} // namespace quorell
