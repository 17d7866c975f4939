#pragma once

class QMainWindow;

namespace quorell {

// The window's menu bar, when it has no items and does not show, is left out of what
// assistive technology is told of the window, so it is not announced as an empty, unnamed
// menu bar.
void LeaveOutEmptyMenuBar(QMainWindow *window);

} // namespace quorell
