#pragma once

#include <QAccessible>

class QLabel;

namespace quorell {

// A label that acts when clicked (the logo, a link) offers assistive technology a press action
// that does what a click does, under this role; it still takes no keyboard focus, and keeps
// its name.
void OfferPressAction(QLabel *label, QAccessible::Role role);

} // namespace quorell
