#pragma once

#include <QAccessible>

class QObject;

// What assistive technology (a screen reader, a switch device) gets of the client's windows
// beyond Qt's own; each part in a file of its own (passwordevents, lineeditaccess, pressaction,
// emptymenubar, announce).
namespace quorell {

// What a screen reader needs of every window, installed once before the first: the password
// mask of Qt's events, and the line edits' interface.
void InstallAccessibility();

// Qt may have made an interface for the object already (while its layout set its text, say);
// that one would keep Qt's plain role, so it is dropped for the factories to make anew.
template <typename Ours> void RenewInterface(QObject *object)
{
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(object);
    if (made != nullptr && dynamic_cast<Ours *>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace quorell
