#pragma once

// The reference service as the tests and the bench start it: on a free port of 127.0.0.1,
// with the throwaway CA's server certificate and the build's application key.

#include "base/settings.h"
#include "server/service.h"
#include "testpki.h"

#include <quorell/buildsettings.h>

namespace quorell::test {

inline ServiceOptions TestServiceOptions(const TestPki &pki)
{
    ServiceOptions options;
    options.certFile = pki.serverCert.toStdString();
    options.keyFile = pki.serverKey.toStdString();
    options.port = 0;
    options.appkey = AppKeyFrom(build::kAppKeyText);
    return options;
}

} // namespace quorell::test
