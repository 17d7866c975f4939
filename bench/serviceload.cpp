// Loads and attacks against a running sign-in service, with visitors timed alongside (the loads
// of tests/tst_serviceload and of the service's tests, at any size): for measuring a service,
// this one or another (nginx, say), on this machine. Loopback only.
//   quorell-bench-serviceload --port N --ca FILE [--slow N] [--idle-per-second N]
//                             [--seconds N] [--probe-every-ms N]
//       slow and idle connections, with probes (page, /status, sign-in) timed
//   quorell-bench-serviceload --port N --ca FILE --spread-pages N --spread-failures N
//       the spread attacker: N addresses each loading the page once (a code each), then N each
//       sending one empty sign-in, then a newcomer's sign-in and 200 page loads kept open
//   quorell-bench-serviceload --port N --kept-open-gets S [--connections N] [--threads N]
//                             [--target PATH] [--cpu-of PID[,PID]...]
//       GETs on kept-open connections for S seconds: a second, and PID's CPU for each
//   quorell-bench-serviceload --port N --status-guesses S [--connections N] [--real N]
//       /status asked for random codes for S seconds, N real codes (their cookies dropped) first
//   quorell-bench-serviceload --port N --spread-guesses S [--networks N] [--per-network N]
//                             [--per-connection N]
//       sign-ins for random codes from networks x per-network addresses, for S seconds
//   quorell-bench-serviceload --port N --ca FILE [--hold KIND:ADDRESSES:EACH[:EVERY_MS]]...
//       (each --hold on a thread of its own, the kind's next addresses)
//                             [--rss-of PID[,PID]...] [--hold-seconds S]
//                             [--newcomers N] [--newcomer-every-ms N] [--newcomer-target PATH]
//       connections held (KIND: slow-bodies, kept-open, churn, idle-tls, full-requests,
//       stalled-replies, big-hellos, longest-hellos, unread), the resident memory
//       of the PIDs before and once they are made, and newcomers' visits meanwhile
//   quorell-bench-serviceload --port N --ca FILE --network-codes ADDRESSES [--per-address N]
//                             [--neighbour-tries N]
//       addresses of one /24 taking their codes, then a neighbour's page loads
//   quorell-bench-serviceload --port N --ca FILE --spread-stall CONNECTIONS [--networks N]
//                             [--newcomers-per-second N] [--seconds S] [--split-post-ms MS]
//                             [--endless 1]
//       connections from as many addresses in N /24s stalling on replies they never read (two
//       large ones, or an endless pipeline), with newcomers, while a visitor and the client load
//       the page, ask /status and sign in
//   quorell-bench-serviceload --port N --ca FILE --neighbour S [--guessers N]
//                             [--guesses-per-second N] [--neighbour-every-ms MS]
//       failed sign-ins from the addresses of one /24 for S seconds, a neighbour signing in
//   quorell-bench-serviceload --port N --ca FILE --code-churn ADDRESSES [--networks N]
//                             [--watch-seconds S]
//       rotating addresses loading the page without end, a newcomer's code watched
//   quorell-bench-serviceload --port N --ca FILE --enter-oracle N
//       sign-ins with a wrong signature for N real codes and N unknown ones: the replies
//   quorell-bench-serviceload --make-room-cost
//       the table of connections alone, full: what making room for a newcomer costs
// The sign-in probes are signed with this build's application key.

#include "support/serviceload.h"
#include "support/clientform.h"
#include "support/httpsclient.h"

#include "server/connections.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/settings.h"
#include "signin/signing.h"

#include <quorell/buildsettings.h>

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Resident memory of the processes, in MB, from /proc.
double ResidentMb(const std::vector<int> &pids)
{
    double kb = 0;
    for (const int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                kb += std::atof(line.c_str() + 6);
        }
    }
    return kb / 1024;
}

// User and system CPU of processes so far, in seconds.
double CpuSeconds(const std::vector<int> &pids);

double CpuSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
        if (i == 15)
            break;
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<int> &pids)
{
    double seconds = 0;
    for (const int pid : pids)
        seconds += CpuSeconds(pid);
    return seconds;
}

std::vector<int> Pids(const std::string &list)
{
    std::vector<int> pids;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
        pids.push_back(std::atoi(item.c_str()));
    return pids;
}

int Held(int port, const std::string &ca, const std::vector<std::string> &holds,
    const std::vector<int> &rssOf, int holdSeconds, int newcomers, int newcomerEveryMs,
    const std::string &newcomerTarget)
{
    using Kind = quorell::test::HeldConnections::Kind;
    const double before = ResidentMb(rssOf);
    std::vector<std::unique_ptr<quorell::test::HeldConnections>> held;
    std::map<Kind, int> taken; // addresses of each kind given to the holds before
    int total = 0;
    for (const std::string &hold : holds) {
        std::vector<std::string> parts;
        std::stringstream items(hold);
        for (std::string item; std::getline(items, item, ':');)
            parts.push_back(item);
        const std::string &kind = parts[0];
        const int addresses = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 1;
        const int each = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 1;
        const int everyMs = parts.size() > 3 ? std::atoi(parts[3].c_str()) : 500;
        const Kind which = kind == "slow-bodies" ? Kind::SlowBodies
            : kind == "kept-open"                ? Kind::KeptOpen
            : kind == "churn"                    ? Kind::Churn
            : kind == "full-requests"            ? Kind::FullRequests
            : kind == "stalled-replies"          ? Kind::StalledReplies
            : kind == "big-hellos"               ? Kind::BigHellos
            : kind == "unread"                   ? Kind::Unread
            : kind == "longest-hellos"           ? Kind::LongestHellos
                                                 : Kind::IdleTls;
        held.push_back(std::make_unique<quorell::test::HeldConnections>(
            port, which, addresses, each, std::chrono::milliseconds(everyMs), taken[which]));
        taken[which] += addresses;
        total += addresses * each;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto &connections : held)
        connections->WaitEstablished(60s);
    const double madeSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int established = 0, open = 0;
    for (const auto &connections : held) {
        established += connections->Established();
        open += connections->Open();
    }
    std::printf(
        "held: %d of %d made in %.1f s, %d open now\n", established, total, madeSeconds, open);
    if (!rssOf.empty()) {
        std::this_thread::sleep_for(500ms);
        const double after = ResidentMb(rssOf);
        int stillOpen = 0;
        for (const auto &connections : held)
            stillOpen += connections->Open();
        std::printf("resident memory: %.1f MB before, %.1f MB with %d open: %.1f MB more, %.1f KB "
                    "each\n",
            before, after, stillOpen, after - before,
            stillOpen > 0 ? (after - before) * 1024 / stillOpen : 0.0);
    }
    if (newcomers > 0) {
        const quorell::test::NewcomerResult visits = quorell::test::VisitNewcomers(port, ca,
            newcomerTarget, "127.0.0.3", newcomers, std::chrono::milliseconds(newcomerEveryMs));
        long connects = 0;
        for (const auto &connections : held)
            connects += connections->Connects();
        std::printf("newcomers: %d of %d served (%s); the held connections connected %ld times\n",
            visits.served, visits.tried, visits.firstFailure.c_str(), connects);
    }
    if (holdSeconds > 0 && !rssOf.empty()) {
        double most = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
        while (std::chrono::steady_clock::now() < until) {
            most = std::max(most, ResidentMb(rssOf));
            std::this_thread::sleep_for(250ms);
        }
        int stillOpen = 0;
        for (const auto &connections : held)
            stillOpen += connections->Open();
        std::printf("over %d s held: at most %.1f MB resident (%.1f MB more), %.1f MB now; %d "
                    "open now\n",
            holdSeconds, most, most - before, ResidentMb(rssOf), stillOpen);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
    }
    return 0;
}

// Making room in a full table of connections, each of an address of its own (in /24s of 250),
// all served and idle: the microseconds an admission takes, from the first look to the room
// made, at each size.
class Idle final : public quorell::Occupant {
public:
    explicit Idle(std::unique_ptr<quorell::Seat> seat)
        : seat_(std::move(seat))
    {
    }
    void Evict() override { seat_.reset(); }
    void StopSoon() override { seat_.reset(); }

private:
    std::unique_ptr<quorell::Seat> seat_;
};

int MakeRoomCost()
{
    const auto address = [](int n) {
        return "10." + std::to_string(n / 62500 % 250) + "." + std::to_string(n / 250 % 250) + "."
            + std::to_string(n % 250 + 1);
    };
    for (const int size : { 1024, 4096, 16384 }) {
        const auto table = std::make_shared<quorell::ConnectionTable>(32, size, nullptr);
        std::vector<std::shared_ptr<Idle>> held;
        quorell::ConnectionTable::Admission why {};
        const auto admit = [&](int n) {
            std::unique_ptr<quorell::Seat> seat = table->Admit(address(n), why);
            if (seat == nullptr)
                return false;
            quorell::Seat &placed = *seat;
            placed.Report(quorell::ConnectionPhase::Idle, true);
            held.push_back(std::make_shared<Idle>(std::move(seat)));
            return table->Occupy(placed, held.back());
        };
        int n = 0;
        while (n < size && admit(n))
            ++n;
        const int filled = n;
        constexpr int kAdmissions = 2000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kAdmissions; ++i)
            admit(n++);
        const double us
            = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count()
            / kAdmissions;
        std::printf(
            "%d seats (%d filled): %.2f us an admission into the full table\n", size, filled, us);
        for (const auto &occupant : held)
            occupant->StopSoon();
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    quorell::test::LoadOptions load;
    int spreadPages = -1, spreadFailures = -1;
    int keptOpenGets = 0, statusGuesses = 0, spreadGuesses = 0, networkCodes = 0;
    int connections = 16, threads = 2, real = 100, networks = 80, perNetwork = 250;
    int perConnection = 12, perAddress = 1000, neighbourTries = 29;
    int holdSeconds = 0, newcomers = 0, newcomerEveryMs = 100;
    int spreadStall = 0, stallNetworks = -1, newcomersPerSecond = 0, splitPostMs = 0;
    int neighbourSeconds = 0, guessers = 60, guessesPerSecond = 50, neighbourEveryMs = 700;
    int codeChurn = 0, watchSeconds = 330, enterOracle = 0;
    bool makeRoomCost = false, endlessStall = false;
    std::string target = "/apps/", newcomerTarget = "/apps/";
    std::vector<std::string> holds;
    std::vector<int> rssOf, cpuOf;
    bool known = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const char *value = argv[i + 1];
        const int number = std::atoi(value);
        if (option == "--port")
            load.port = number;
        else if (option == "--ca")
            load.caFile = value;
        else if (option == "--slow")
            load.slowConnections = number;
        else if (option == "--idle-per-second")
            load.idlePerSecond = number;
        else if (option == "--seconds")
            load.probing = std::chrono::seconds(number);
        else if (option == "--probe-every-ms")
            load.probeEvery = std::chrono::milliseconds(number);
        else if (option == "--spread-pages")
            spreadPages = number;
        else if (option == "--spread-failures")
            spreadFailures = number;
        else if (option == "--kept-open-gets")
            keptOpenGets = number;
        else if (option == "--connections")
            connections = number;
        else if (option == "--threads")
            threads = number;
        else if (option == "--target")
            target = value;
        else if (option == "--cpu-of")
            cpuOf = Pids(value);
        else if (option == "--status-guesses")
            statusGuesses = number;
        else if (option == "--real")
            real = number;
        else if (option == "--spread-guesses")
            spreadGuesses = number;
        else if (option == "--networks")
            networks = stallNetworks = number;
        else if (option == "--per-network")
            perNetwork = number;
        else if (option == "--per-connection")
            perConnection = number;
        else if (option == "--hold")
            holds.emplace_back(value);
        else if (option == "--rss-of")
            rssOf = Pids(value);
        else if (option == "--hold-seconds")
            holdSeconds = number;
        else if (option == "--newcomers")
            newcomers = number;
        else if (option == "--newcomer-every-ms")
            newcomerEveryMs = number;
        else if (option == "--newcomer-target")
            newcomerTarget = value;
        else if (option == "--network-codes")
            networkCodes = number;
        else if (option == "--per-address")
            perAddress = number;
        else if (option == "--neighbour-tries")
            neighbourTries = number;
        else if (option == "--spread-stall")
            spreadStall = number;
        else if (option == "--newcomers-per-second")
            newcomersPerSecond = number;
        else if (option == "--split-post-ms")
            splitPostMs = number;
        else if (option == "--endless")
            endlessStall = number != 0;
        else if (option == "--neighbour")
            neighbourSeconds = number;
        else if (option == "--guessers")
            guessers = number;
        else if (option == "--guesses-per-second")
            guessesPerSecond = number;
        else if (option == "--neighbour-every-ms")
            neighbourEveryMs = number;
        else if (option == "--code-churn")
            codeChurn = number;
        else if (option == "--watch-seconds")
            watchSeconds = number;
        else if (option == "--enter-oracle")
            enterOracle = number;
        else if (option == "--make-room-cost")
            makeRoomCost = number != 0;
        else
            known = false;
    }
    if (makeRoomCost) {
        rlimit files {};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        return MakeRoomCost();
    }
    const bool needsCa = keptOpenGets == 0 && statusGuesses == 0 && spreadGuesses == 0;
    if (!known || load.port <= 0 || (needsCa && load.caFile.empty()) || argc % 2 == 0) {
        std::fprintf(stderr, "usage: see the head of bench/serviceload.cpp (%s)\n", argv[0]);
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

    if (spreadStall > 0) {
        quorell::test::StallOptions stall;
        stall.probes = { load.port, load.caFile, "127.0.0.2", load.probeEvery, 10s, load.signInBody,
            std::chrono::milliseconds(splitPostMs) };
        stall.connections = spreadStall;
        stall.networks = stallNetworks > 0 ? stallNetworks : 17;
        stall.newcomersPerSecond = newcomersPerSecond;
        stall.endless = endlessStall;
        stall.probing = load.probing;
        const quorell::test::StallResult result = quorell::test::RunSpreadStall(stall);
        const std::size_t served = result.probes.ms.size();
        const std::size_t flows = served + result.probes.failures.size();
        std::printf("%s spread stall of %d connections from as many addresses in %d /24s (%ld "
                    "connects, %ld handshakes), %d newcomers a second (%ld of %ld served%s%s)\n",
            endlessStall ? "endless" : "two-request", stall.connections, stall.networks,
            result.stallConnects, result.stallHandshakes, newcomersPerSecond,
            result.newcomersServed, result.newcomers,
            result.newcomerFailure.empty() ? "" : "; first failure: ",
            result.newcomerFailure.c_str());
        std::printf("legitimate flows (page, /status, sign-in%s): %zu of %zu succeeded (%.1f%%)\n",
            splitPostMs > 0 ? ", its body in two parts" : "", served, flows,
            flows > 0 ? 100.0 * double(served) / double(flows) : 0.0);
        std::map<std::string, int> why;
        for (const std::string &failure : result.probes.failures)
            ++why[failure.substr(0, 80)];
        for (const auto &[failure, count] : why)
            std::printf("  %d x %s\n", count, failure.c_str());
        return 0;
    }
    if (neighbourSeconds > 0) {
        quorell::test::NeighbourOptions neighbour;
        neighbour.port = load.port;
        neighbour.caFile = load.caFile;
        neighbour.guessers = guessers;
        neighbour.guessesPerSecond = guessesPerSecond;
        neighbour.neighbourEvery = std::chrono::milliseconds(neighbourEveryMs);
        neighbour.duration = std::chrono::seconds(neighbourSeconds);
        neighbour.signInBody = load.signInBody;
        const quorell::test::NeighbourResult result = quorell::test::RunNeighbourSignIns(neighbour);
        std::printf(
            "%ld failed sign-ins from %d addresses of 127.88.0.0/24 over %.1f s: %ld checked "
            "(%.2f a second), %ld refused\n",
            result.guesses, guessers, result.seconds, result.checked,
            double(result.checked) / result.seconds, result.refused);
        std::printf("the neighbour 127.88.0.200: %d of %d sign-ins signed in%s%s\n",
            result.signedIn, result.tries,
            result.firstFailure.empty() ? "" : "; first failure: ", result.firstFailure.c_str());
        return 0;
    }
    if (codeChurn > 0) {
        quorell::test::ChurnOptions churn;
        churn.port = load.port;
        churn.caFile = load.caFile;
        churn.addresses = codeChurn;
        churn.networks = stallNetworks > 0 ? stallNetworks : 420;
        churn.watch = std::chrono::seconds(watchSeconds);
        const quorell::test::ChurnResult result = quorell::test::RunCodeChurn(churn);
        std::printf("%d addresses in %d /24s: %ld page loads, %.0f a second while watched; the "
                    "newcomer's code %s, \"issued\" for %.0f s, then \"%s\"\n",
            churn.addresses, churn.networks, result.pageLoads, result.loadsPerSecond,
            result.newcomerGotCode ? "taken" : "not given", result.codeIssuedSeconds,
            result.lastState.c_str());
        return 0;
    }
    if (enterOracle > 0) {
        // A signature made with the wrong key: it never signs in, whatever the code.
        const auto wrong = [&](const std::string &code) {
            const quorell::SigningInputs inputs { code,
                quorell::UpperAscii(code.substr(0, code.find('-'))),
                "4C4C4544-0042-3510-8052-B4C04F4B4E32", "S3X9NX0T123456", "1A2B3C4D", "secret",
                std::string(17, 'z') };
            return quorell::test::FormBody(quorell::SignRequest(inputs, quorell::ReadLocalClock));
        };
        std::map<std::string, int> realReplies, unknown;
        for (int i = 0; i < enterOracle; ++i) {
            // Each from a network of its own, so that no limit on failures answers instead.
            const std::string source = "127.77." + std::to_string(i % 250) + ".1";
            const auto post = [&](const std::string &code) {
                const quorell::test::HttpsReply reply = quorell::test::FetchOnce(load.port,
                    load.caFile,
                    quorell::test::RequestBytes("POST", "/enter/index.php",
                        { { "Content-Type", "application/x-www-form-urlencoded" } }, wrong(code)),
                    10s, source);
                return reply.ok() ? reply.body : reply.error;
            };
            const quorell::test::HttpsReply page = quorell::test::FetchOnce(load.port, load.caFile,
                quorell::test::RequestBytes("GET", "/", {}, {}, "localhost"), 10s, source);
            const std::size_t at = page.body.find("data-code=\"");
            const std::string code = at == std::string::npos
                ? std::string()
                : page.body.substr(at + 11, page.body.find('"', at + 11) - at - 11);
            ++realReplies[post(code)];
            ++unknown[post("qqqq-" + std::to_string(10'000'000 + i))];
        }
        for (const auto &[what, replies] :
            { std::pair { "real codes", &realReplies }, std::pair { "unknown codes", &unknown } }) {
            std::printf("%d %s, signed with a wrong key:\n", enterOracle, what);
            for (const auto &[reply, count] : *replies)
                std::printf("  %d x %s\n", count, reply.c_str());
        }
        return 0;
    }
    if (keptOpenGets > 0) {
        const double cpuBefore = CpuSeconds(cpuOf);
        const quorell::test::RateResult rate = quorell::test::RunKeptOpenGets(
            load.port, target, connections, threads, std::chrono::seconds(keptOpenGets));
        const double cpu = CpuSeconds(cpuOf) - cpuBefore;
        std::printf("kept-open GETs of %s: %.0f a second (%ld answered, %ld failed%s%s)",
            target.c_str(), rate.PerSecond(), rate.answered, rate.failed,
            rate.failed > 0 ? ": " : "", rate.firstFailure.c_str());
        if (!cpuOf.empty() && rate.answered > 0)
            std::printf("; server CPU %.1f us a GET", cpu * 1e6 / double(rate.answered));
        std::printf("\n");
        return 0;
    }
    if (statusGuesses > 0) {
        const quorell::test::StatusGuessResult guesses = quorell::test::RunStatusGuesses(
            load.port, connections, std::chrono::seconds(statusGuesses), real);
        std::printf("/status: %ld answered in %.1f s (%.0f a second); real codes asked without "
                    "their page's cookie: %d, told apart from unknown: %d\n",
            guesses.answered, guesses.seconds, double(guesses.answered) / guesses.seconds,
            guesses.realAsked, guesses.realConfirmed);
        return 0;
    }
    if (spreadGuesses > 0) {
        const quorell::test::GuessResult guesses = quorell::test::RunSpreadGuesses(
            load.port, networks, perNetwork, perConnection, std::chrono::seconds(spreadGuesses));
        std::printf("sign-in guesses from %d /24s x %d addresses over %.1f s: %ld checked (%.0f a "
                    "second; %ld in the first second), %ld refused unread, %ld other, %ld "
                    "connections failed\n",
            networks, perNetwork, guesses.seconds, guesses.checked, guesses.CheckedPerSecond(),
            guesses.checkedFirstSecond, guesses.refused, guesses.other, guesses.failedConnections);
        return 0;
    }
    if (!holds.empty() || !rssOf.empty())
        return Held(load.port, load.caFile, holds, rssOf, holdSeconds, newcomers, newcomerEveryMs,
            newcomerTarget);
    if (networkCodes > 0) {
        const quorell::test::CodeFloodResult flood = quorell::test::RunNetworkCodeFlood(
            load.port, networkCodes, perAddress, std::chrono::seconds(120));
        std::printf("%d addresses of 127.9.0.0/24: %d codes taken, %d refused, in %.1f s\n",
            networkCodes, flood.taken, flood.refused, flood.ms / 1000);
        int refused = 0;
        std::string first;
        for (int i = 0; i < neighbourTries; ++i) {
            const quorell::test::Visit visit = quorell::test::VisitAsNewcomer(
                load.port, load.caFile, "/", "127.9.0." + std::to_string(networkCodes + 1));
            if (visit.status != 200 || visit.code.empty()) {
                ++refused;
                if (first.empty())
                    first = std::to_string(visit.status) + " " + visit.error;
            }
            // The attackers take their shares again at once, as they could at will.
            quorell::test::RunNetworkCodeFlood(
                load.port, networkCodes, 2, std::chrono::seconds(10));
        }
        std::printf("the neighbour 127.9.0.%d: %d of %d page loads without a code %s\n",
            networkCodes + 1, refused, neighbourTries, first.c_str());
        return 0;
    }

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
