// Slow and idle connections against a running sign-in service, with visitors timed alongside
// (the load of tests/tst_serviceload, at any size): for measuring a service, this one or
// another, on this machine.
//   quorell-bench-serviceload --port N --ca FILE [--slow N] [--idle-per-second N]
//                             [--seconds N] [--probe-every-ms N]
//   quorell-bench-serviceload --port N --ca FILE --spread-pages N --spread-failures N
// The first runs the slow and idle load; the second is the spread attacker instead: N addresses
// each loading the page once (a code each), then N each sending one empty sign-in (a failure
// each), then a newcomer's sign-in and 200 page loads on a kept-open connection, timed.
// The sign-in probes are signed with this build's application key. Loopback only.

#include "support/serviceload.h"
#include "support/clientform.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "signin/signing.h"

#include <quorell/buildsettings.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

int main(int argc, char *argv[])
{
    quorell::test::LoadOptions load;
    int spreadPages = -1, spreadFailures = -1;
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
        else if (option == "--spread-pages")
            spreadPages = std::atoi(value);
        else if (option == "--spread-failures")
            spreadFailures = std::atoi(value);
        else
            load.port = 0;
    }
    if (load.port <= 0 || load.caFile.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
            "usage: %s --port N --ca FILE [--slow N] [--idle-per-second N] [--seconds N] "
            "[--probe-every-ms N]\n"
            "       %s --port N --ca FILE --spread-pages N --spread-failures N\n",
            argv[0], argv[0]);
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

    if (spreadPages >= 0 || spreadFailures >= 0) {
        using quorell::test::SpreadRequest;
        for (const auto &[count, request, what] :
            { std::tuple { spreadPages, SpreadRequest::Page, "page loads" },
                std::tuple { spreadFailures, SpreadRequest::EmptySignIn, "empty sign-ins" } }) {
            if (count <= 0)
                continue;
            const quorell::test::SpreadResult flood
                = quorell::test::RunSpreadFlood(load.port, count, request);
            std::printf("%s from %d addresses: %d answered (200), %d refused, %d connections "
                        "failed, in %.1f s (%.0f a second)\n",
                what, count, flood.answered, flood.refused, flood.failedConnections,
                flood.ms / 1000, (flood.answered + flood.refused) / (flood.ms / 1000));
        }
        const quorell::test::Visit visit
            = quorell::test::SignInAsNewcomer(load.port, load.caFile, "127.0.0.3", load.signInBody);
        std::printf("a newcomer's sign-in: status %d in %.1f ms %s\n", visit.status, visit.ms,
            visit.error.c_str());
        std::vector<double> polled = quorell::test::KeptOpenPageLoads(
            load.port, load.caFile, "127.0.0.4", 200, std::chrono::milliseconds(20));
        std::sort(polled.begin(), polled.end());
        if (!polled.empty())
            std::printf("page loads on a kept-open connection: p50 %.2f ms, p99 %.2f ms, "
                        "max %.2f ms\n",
                polled[polled.size() / 2], polled[polled.size() * 99 / 100], polled.back());
        return 0;
    }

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
