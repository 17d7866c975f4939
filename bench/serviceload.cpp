// Slow and idle connections against a running sign-in service, with visitors timed alongside
// (the load of tests/tst_serviceload, at any size): for measuring a service, this one or
// another, on this machine.
//   quorell-bench-serviceload --port N --ca FILE [--slow N] [--idle-per-second N]
//                             [--seconds N] [--probe-every-ms N]
// The sign-in probes are signed with this build's application key. Loopback only.

#include "support/serviceload.h"
#include "support/clientform.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "signin/signing.h"

#include <quorell/buildsettings.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char *argv[])
{
    quorell::test::LoadOptions load;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--port")
            load.port = std::atoi(value);
        else if (option == "--ca")
            load.caFile = value;
        else if (option == "--slow")
            load.slowConnections = std::atoi(value);
        else if (option == "--idle-per-second")
            load.idlePerSecond = std::atoi(value);
        else if (option == "--seconds")
            load.probing = std::chrono::seconds(std::atoi(value));
        else if (option == "--probe-every-ms")
            load.probeEvery = std::chrono::milliseconds(std::atoi(value));
        else
            load.port = 0;
    }
    if (load.port <= 0 || load.caFile.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
            "usage: %s --port N --ca FILE [--slow N] [--idle-per-second N] [--seconds N] "
            "[--probe-every-ms N]\n",
            argv[0]);
        return 2;
    }
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string appkey = quorell::AppKeyFrom(quorell::build::kAppKeyText);
    load.signInBody = [&appkey](const std::string &code) {
        const quorell::SigningInputs inputs { code,
            quorell::UpperAscii(code.substr(0, code.find('-'))),
            "4C4C4544-0042-3510-8052-B4C04F4B4E32", "S3X9NX0T123456", "1A2B3C4D", "secret",
            appkey };
        return quorell::test::FormBody(quorell::SignRequest(inputs, quorell::ReadLocalClock));
    };

    const quorell::test::LoadResult result = quorell::test::RunServiceLoad(load);
    std::printf(
        "probes answered: %zu, failed: %zu\n", result.probeMs.size(), result.probeFailures.size());
    for (std::size_t i = 0; i < result.probeFailures.size() && i < 5; ++i)
        std::printf("  failed: %s\n", result.probeFailures[i].c_str());
    std::printf("probe time: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", result.Percentile(50),
        result.Percentile(99), result.Percentile(100));
    std::printf("slow connections: %d opened, %d open at most, %d closed by the service "
                "(longest %.0f ms)\n",
        result.slowOpened, result.slowMostOpenAtOnce, result.slowClosedByService,
        result.slowLongestMs);
    std::printf("idle connections: %d opened, %d closed by the service (longest %.0f ms)\n",
        result.idleOpened, result.idleClosedByService, result.idleLongestMs);
    return 0;
}
