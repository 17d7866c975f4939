#pragma once

// The body the client posts for a signed request, for tests and tools that talk to the
// service without curl: the client's own encoding, which is curl's.

#include "signin/transport.h"

namespace quorell::test {

using quorell::FormBody;
using quorell::FormEncode;

} // namespace quorell::test
