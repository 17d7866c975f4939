#pragma once

#include <QPalette>
#include <QSize>

#include <vector>

class QColor;
class QLabel;
class QWidget;

// How the client's windows look and where they stand, shared by its forms.
namespace quorell {

// Sets a colour for the Active and Inactive groups only: the Disabled group keeps the style's
// colour, so that a disabled widget still looks disabled.
void SetColor(QWidget *widget, QPalette::ColorRole role, const QColor &color);

// Gives a window a light palette, every role of it passed on to its children: the desktop's own
// where it is light, else a light one. The described colours were chosen for a light window,
// and a dark one would hide them (the links' blue on Adwaita-dark is 1.4:1). Returns it.
QPalette KeepLightPalette(QWidget *window);

// Puts a top-level window in the middle of its screen's available area.
void CentreOnScreen(QWidget *window);

// A label sized to its text: it keeps its left edge, or its centre, where the layout puts it.
struct SizedToText {
    QLabel *label;
    bool centred;
};

// Gives a fixed-size form the room its texts need at the platform's font. The form's client
// area is `area` and its labels, buttons and edit boxes stand where its layout description
// put them; when a text would not fit (a larger desktop font, say), every position and size
// is scaled by the smallest factor at which all of them fit (word wrap kept), and the form is
// fixed at the scaled area. At the usual font the factor is 1 and nothing moves. The labels
// in sizedToText are then sized to their text. Where the scaled form would not fit its
// screen's available area, it keeps its size inside a window that does, and its content
// scrolls ("formScroll"). Returns the factor.
double FitFormToFont(QWidget *form, QSize area, const std::vector<SizedToText> &sizedToText);

} // namespace quorell
