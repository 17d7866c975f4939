#pragma once

#include <QPalette>

class QColor;
class QWidget;

// How the client's windows look and where they stand, shared by its forms.
namespace quorell {

// Sets a colour for the Active and Inactive groups only: the Disabled group keeps the style's
// colour, so that a disabled widget still looks disabled.
void SetColor(QWidget *widget, QPalette::ColorRole role, const QColor &color);

// Puts a top-level window in the middle of its screen's available area.
void CentreOnScreen(QWidget *window);

} // namespace quorell
