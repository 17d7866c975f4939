/*
 * Measures what a newcomer waits for at a sign-in service running in this process, first quiet and
 * then under load, and returns each loaded time beside its quiet one. AttackerFigures puts the
 * code flood and then the silent connections on one service, stops it, and lets
 * SpreadAttackerFigures repeat the pattern on a fresh one. Each quiet reading has to come before
 * the load it is compared with. A visit or flood that falls short throws, so no figure is built on
 * a load that did not happen.
 */
#include "bench/figures.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "server/service.h"
#include "signin/signing.h"
#include "support/clientform.h"
#include "support/servicefixture.h"
#include "support/serviceload.h"
#include "support/testpki.h"

#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorell::bench {
namespace {

// Odd, so that the sorted times have a true middle: ms[5 / 2] is the third of five.
constexpr int kVisits = 5;
constexpr char kNewcomer[] = "127.0.0.3";
// The shape: 100 addresses taking codes as fast as they can, 128 holding 32 silent
// connections each (the whole table).
constexpr int kCodeAddresses = 100;
constexpr int kCodesEach = 1000;
constexpr int kSilentAddresses = 128;
constexpr int kSilentEach = 32;
// The spread attacker: 100,000 addresses, each in a /24 with at most three others, one page
// load each (the code table) and one empty sign-in each (the failed-sign-in table).
constexpr int kSpreadAddresses = 100'000;
constexpr int kKeptOpenLoads = 200;
constexpr auto kKeptOpenEvery = std::chrono::milliseconds(20);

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
        // A refusal can be quicker than a served page, so counting one would flatter the median.
        if (visit.status != 200)
            Fail("a newcomer's " + target + " got " + std::to_string(visit.status) + " "
                + visit.error);
        ms.push_back(visit.ms);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The median of a newcomer's whole sign-ins: page, the client's POST, /apps/.
double NewcomerSignInMs(int port, const std::string &ca, const std::string &appkey)
{
    // Builds the form from the code it is handed, because the signature covers that code. The
    // second input is the part before the first hyphen in capitals: "ab12-x" gives "AB12". A code
    // with no hyphen is used whole, since substr accepts npos as a length.
    const auto body = [&appkey](const std::string &code) {
        const SigningInputs inputs { code, UpperAscii(code.substr(0, code.find('-'))),
            "4C4C4544-0042-3510-8052-B4C04F4B4E32", "S3X9NX0T123456", "1A2B3C4D", "secret",
            appkey };
        return test::FormBody(SignRequest(inputs, ReadLocalClock));
    };
    std::vector<double> ms;
    for (int i = 0; i < kVisits; ++i) {
        const test::Visit visit = test::SignInAsNewcomer(port, ca, kNewcomer, body);
        if (visit.status != 200)
            Fail("a newcomer's sign-in got " + std::to_string(visit.status) + " " + visit.error);
        ms.push_back(visit.ms);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

double KeptOpenP99(int port, const std::string &ca)
{
    std::vector<double> ms
        = test::KeptOpenPageLoads(port, ca, "127.0.0.4", kKeptOpenLoads, kKeptOpenEvery);
    // Also keeps the index below from reading an empty vector.
    if (ms.empty())
        Fail("page loads on a kept-open connection failed");
    std::sort(ms.begin(), ms.end());
    // With 200 loads this is index 198, the second slowest, so one stray outlier does not decide
    // the figure.
    return ms[ms.size() * 99 / 100];
}

// Both tables filled from 100,000 addresses: the newcomer's sign-in, and page loads on a
// kept-open connection, against the same service quiet.
std::vector<Figure> SpreadAttackerFigures(const test::TestPki &pki)
{
    // Kept in a variable because the sign-ins below must be signed with the same appkey the
    // service was started with.
    const ServiceOptions options = test::TestServiceOptions(pki);
    SignInService service(options);
    if (!service.Start())
        Fail("service did not start: " + service.Error());
    const std::string ca = pki.caCert.toStdString();
    // Both quiet readings are taken before the loop, which fills the tables for the rest of this
    // service's run.
    const double quietSignIn = NewcomerSignInMs(service.Port(), ca, options.appkey);
    const double quietPolling = KeptOpenP99(service.Port(), ca);

    for (const test::SpreadRequest request :
        { test::SpreadRequest::Page, test::SpreadRequest::EmptySignIn }) {
        const test::SpreadResult flood
            = test::RunSpreadFlood(service.Port(), kSpreadAddresses, request);
        // At least 99,000 of the 100,000 requests must be answered; with fewer, the tables could
        // not be called full.
        if (flood.answered < kSpreadAddresses * 99 / 100)
            Fail("the spread flood was answered only " + std::to_string(flood.answered)
                + " times of " + std::to_string(kSpreadAddresses));
        std::printf("   (spread flood: %d answered, %d refused, %d failed in %.1f s)\n",
            flood.answered, flood.refused, flood.failedConnections, flood.ms / 1000);
    }
    std::vector<Figure> figures;
    figures.push_back({ "7. newcomer's sign-in, both tables full from 100 000 addresses", "ms",
        NewcomerSignInMs(service.Port(), ca, options.appkey), quietSignIn, 3.0 });
    figures.push_back({ "7. p99 of page loads kept open, both tables full", "ms",
        KeptOpenP99(service.Port(), ca), quietPolling, 3.0 });
    service.Stop();
    return figures;
}

} // namespace

std::vector<Figure> AttackerFigures()
{
    // Both ends of every silent connection live in this process.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit as far as the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Two descriptors for each of 128 x 32 connections make 8192, and 512 more are left for
    // everything else: 8704 in all.
    if (limit.rlim_cur < 2 * kSilentAddresses * kSilentEach + 512)
        Fail("needs " + std::to_string(2 * kSilentAddresses * kSilentEach + 512) + " open files");

    // Declared before the service, so it is destroyed after it: the folder given to MakeTestPki
    // stays until the service is gone.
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
    // The same one per cent of slack as in the spread flood: 99,000 codes of 100,000.
    if (flood.taken < kCodeAddresses * kCodesEach * 99 / 100)
        Fail("the flood took only " + std::to_string(flood.taken) + " codes");
    figures.push_back({ "7. newcomer's page, table full (100 x 1000 codes taken)", "ms",
        NewcomerMs(service.Port(), ca, "/"), quietPage, 3.0 });

    // Quiet here means before the silent connections; the code flood has already run against this
    // service. Comparing with a reading from before that flood would mix the two effects.
    const double quietApps = NewcomerMs(service.Port(), ca, "/apps/");
    // A named object, so that it is still alive while the next statement measures /apps/.
    const test::SilentFlood silent(service.Port(), kSilentAddresses, kSilentEach);
    figures.push_back({ "7. newcomer's /apps/, 128 x 32 silent connections", "ms",
        NewcomerMs(service.Port(), ca, "/apps/"), quietApps, 3.0 });
    // Stopped before the spread figures start their own service, so that the two do not compete
    // while times are taken.
    service.Stop();
    for (Figure &figure : SpreadAttackerFigures(pki))
        figures.push_back(std::move(figure));
    return figures;
}

} // namespace quorell::bench
