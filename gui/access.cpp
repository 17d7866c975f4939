#include "access.h"

#include "lineeditaccess.h"
#include "passwordevents.h"

namespace quorell {

void InstallAccessibility()
{
    InstallLineEditInterface();
    MaskPasswordsForAssistiveTechnology();
}

} // namespace quorell
