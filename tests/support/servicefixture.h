#pragma once

// The reference service as the tests and the bench start it: on a free port of 127.0.0.1,
// with the throwaway CA's server certificate and the build's application key; and what its log
// says, as a test hears it.

#include "base/settings.h"
#include "server/service.h"
#include "testpki.h"

#include <quorell/buildsettings.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <string>

namespace quorell::test {

// What a service's log says, line by line, from whatever thread says it: Sink() is the log a
// test hands the service (the object outlives the service), Lines() what it has said so far.
class LogLines {
public:
    std::function<void(const std::string &line)> Sink()
    {
        return [this](const std::string &line) {
            const std::lock_guard lock(mutex_);
            lines_ << QString::fromStdString(line);
        };
    }
    QStringList Lines() const
    {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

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
