#include "bench/figures.h"

#include "server/service.h"
#include "support/servicefixture.h"
#include "support/serviceload.h"
#include "support/testpki.h"

#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorell::bench {
namespace {

constexpr int kVisits = 5;
constexpr char kNewcomer[] = "127.0.0.3";
// The shape: 100 addresses taking codes as fast as they can, 128 holding 32 silent
// connections each (the whole table).
constexpr int kCodeAddresses = 100;
constexpr int kCodesEach = 1000;
constexpr int kSilentAddresses = 128;
constexpr int kSilentEach = 32;

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error("attackers: " + what);
}

// The median of a newcomer's visits, each over a new TLS connection.
double NewcomerMs(int port, const std::string &ca, const std::string &target)
{
    std::vector<double> ms;
    for (int i = 0; i < kVisits; ++i) {
        const test::Visit visit = test::VisitAsNewcomer(port, ca, target, kNewcomer);
        if (visit.status != 200)
            Fail("a newcomer's " + target + " got " + std::to_string(visit.status) + " "
                + visit.error);
        ms.push_back(visit.ms);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

std::vector<Figure> AttackerFigures()
{
    // Both ends of every silent connection live in this process.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kSilentAddresses * kSilentEach + 512)
        Fail("needs " + std::to_string(2 * kSilentAddresses * kSilentEach + 512) + " open files");

    QTemporaryDir dir;
    if (!dir.isValid())
        Fail("no temporary folder");
    const test::TestPki pki = test::MakeTestPki(dir.path());
    if (!pki.ok())
        Fail(pki.error.toStdString());
    const std::string ca = pki.caCert.toStdString();
    SignInService service(test::TestServiceOptions(pki));
    if (!service.Start())
        Fail("service did not start: " + service.Error());

    std::vector<Figure> figures;
    const double quietPage = NewcomerMs(service.Port(), ca, "/");
    const test::CodeFloodResult flood
        = test::RunCodeFlood(service.Port(), kCodeAddresses, kCodesEach, std::chrono::seconds(120));
    if (flood.taken < kCodeAddresses * kCodesEach * 99 / 100)
        Fail("the flood took only " + std::to_string(flood.taken) + " codes");
    figures.push_back({ "7. newcomer's page, table full (100 x 1000 codes taken)", "ms",
        NewcomerMs(service.Port(), ca, "/"), quietPage, 3.0 });

    const double quietApps = NewcomerMs(service.Port(), ca, "/apps/");
    const test::SilentFlood silent(service.Port(), kSilentAddresses, kSilentEach);
    figures.push_back({ "7. newcomer's /apps/, 128 x 32 silent connections", "ms",
        NewcomerMs(service.Port(), ca, "/apps/"), quietApps, 3.0 });
    service.Stop();
    return figures;
}

} // namespace quorell::bench
