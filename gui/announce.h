#pragma once

#include <QString>

class QWidget;

namespace quorell {

// Tells a screen reader a sentence about the window, as a notification, without showing
// anything: for a change that moves no focus and shows no box (a cool-down that starts or
// ends). Nothing is heard without a screen reader.
void Announce(QWidget *window, const QString &sentence);

} // namespace quorell
