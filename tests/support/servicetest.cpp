// The service's tests share SharedServiceTest's slots: compiled here once, moc and all.
#include "support/servicetest.h"
