#pragma once

// The interface assistive technology gets for a line edit, where Qt's own will not do.
namespace quorell {

// A box that hides its text (a password box) gives its length in mask characters, one for
// each character typed, as the box shows them, and never a character of the text: Qt's own
// interface gives such a box no text at all, so a screen reader calls it blank. With the Qt
// versions whose interface is at fault (see lineeditaccess.cpp), every line edit gets the
// client's interface. Installed once, before the first window.
void InstallLineEditInterface();

} // namespace quorell
