#pragma once

// Slow and idle connections against a sign-in service on 127.0.0.1, with ordinary visitors
// timed alongside: the load test of the suite and the measuring tool of the bench both run it.
//
// - Slow connections complete the TLS handshake, send a request line and then one header line
//   every few seconds, never ending the head; when the service closes one, another takes its
//   place.
// - Idle connections are plain TCP connections opened at a steady rate that never send a byte.
// - Probes are what a visitor and the client do, one after another, each over a new TLS
//   connection: load the page (which issues a code), ask /status for it with the page's cookie
//   (it must be "issued"), and POST a sign-in for it. Each is timed from connect to the last
//   byte of the reply.
//
// The slow and idle connections come from a set of loopback addresses (127.0.1.x) and the
// probes from another, so that limits per address neither hide the load nor refuse the
// probes. Everything stops by itself after the set duration. Compiled once in
// quorell_testhttps (support/CMakeLists.txt).

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorell::test {

struct LoadOptions {
    int port = 0;
    std::string caFile; // the probes verify the service's certificate
    int slowConnections = 500;
    std::chrono::milliseconds slowLineEvery { 4000 };
    int idlePerSecond = 50;
    // The slow connections are all opened during the ramp; the probes run after it.
    std::chrono::milliseconds ramp { 1000 };
    std::chrono::milliseconds probing { 10000 };
    std::chrono::milliseconds probeTimeout { 10000 };
    // A probe starts this long after the one before started (or at once, when that one took
    // longer), as visitors come at their own pace.
    std::chrono::milliseconds probeEvery { 30 };
    int attackerAddresses = 40; // 127.0.1.1 and up
    std::string probeAddress = "127.0.0.2";
    // The body of a sign-in POST for a code, as the client would send it.
    std::function<std::string(const std::string &code)> signInBody;
};

struct LoadResult {
    std::vector<double> probeMs; // every probe answered, in milliseconds
    std::vector<std::string> probeFailures; // what went wrong, one line each
    int slowOpened = 0; // TLS handshakes completed
    int slowMostOpenAtOnce = 0;
    int slowClosedByService = 0;
    double slowLongestMs
        = 0; // the longest a slow connection stayed open before the service closed it
    int idleOpened = 0;
    int idleClosedByService = 0;
    double idleLongestMs = 0;

    double Percentile(double p) const
    {
        if (probeMs.empty())
            return 0;
        std::vector<double> sorted = probeMs;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<std::size_t>(p / 100.0 * double(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    }
};

// Runs the load for options.ramp + options.probing and returns what was seen.
LoadResult RunServiceLoad(const LoadOptions &options);

// What a visitor and the client do, one request after another from `source`, each over a new
// TLS connection, until `until`: load the page (which issues a code), ask /status for it with the
// page's cookie (it must be "issued"), and POST a sign-in for it (it must sign in, when a body is
// given); after a failure, a fresh page. With splitPost, the sign-in's head and half its body go
// first and the rest that long after.
struct ProbeOptions {
    int port = 0;
    std::string caFile;
    std::string source = "127.0.0.2";
    std::chrono::milliseconds every { 30 };
    std::chrono::milliseconds timeout { 10000 };
    std::function<std::string(const std::string &code)> signInBody;
    std::chrono::milliseconds splitPost { 0 };
};
struct ProbeResult {
    std::vector<double> ms; // every request answered as expected, in milliseconds
    std::vector<std::string> failures; // what went wrong, one line each
};
ProbeResult RunProbes(const ProbeOptions &options, std::chrono::steady_clock::time_point until);

// Many attackers at once. Codes: each address (127.2.x.1, each in a /24 of its own) pipelines
// `requests` GET / on one TLS connection, as fast as the service answers, to take codes from the
// table.
struct CodeFloodResult {
    int taken = 0; // 200s: a code each
    int refused = 0; // any other status
    int failedConnections = 0;
    double ms = 0;
};
CodeFloodResult RunCodeFlood(
    int port, int addresses, int requests, std::chrono::milliseconds timeout);

// A spread attacker: `addresses` addresses (127.128.0.1 and up, at most four in any /24),
// each making one request over a TLS connection of its own, `inFlight` at a time; TLS 1.2
// sessions are resumed, as a fast attacker would, to reach a few thousand connections a second.
// Each page load takes a code; each empty sign-in POST is a failed sign-in.
enum class SpreadRequest { Page, EmptySignIn };
struct SpreadResult {
    int answered = 0; // 200s
    int refused = 0; // any other status
    int failedConnections = 0;
    double ms = 0;
};
SpreadResult RunSpreadFlood(int port, int addresses, SpreadRequest request, int inFlight = 128,
    std::chrono::milliseconds timeout = std::chrono::minutes(10));

// `loads` page loads over one kept-open TLS connection from `source`, `every` apart, as a
// browser polling would: how long each took, in milliseconds; empty when one failed.
std::vector<double> KeptOpenPageLoads(int port, const std::string &caFile,
    const std::string &source, int loads, std::chrono::milliseconds every);

// Silent connections: `perAddress` plain TCP connections from each of `addresses` addresses
// (127.0.3.x and up), which never send a byte; held until the object goes.
class SilentFlood {
public:
    SilentFlood(int port, int addresses, int perAddress);
    ~SilentFlood();
    SilentFlood(const SilentFlood &) = delete;
    SilentFlood &operator=(const SilentFlood &) = delete;

    int Opened() const { return static_cast<int>(sockets_.size()); }
    // Those the service has not closed (nor reset).
    int StillOpen() const;

private:
    std::vector<int> sockets_;
};

// A newcomer's visit over a new TLS connection from `source`: the reply and how long it took,
// from connecting to its last byte.
struct Visit {
    int status = 0; // 0: no reply
    std::string error;
    std::string code; // the code on a sign-in page
    double ms = 0;
};
Visit VisitAsNewcomer(
    int port, const std::string &caFile, const std::string &target, const std::string &source);

// A newcomer's whole sign-in, each step over a new TLS connection from `source`: the page (a
// code), the client's POST for that code (body from signInBody), and /apps/. The status of the
// first step that failed (or 200), and the time of all three.
Visit SignInAsNewcomer(int port, const std::string &caFile, const std::string &source,
    const std::function<std::string(const std::string &code)> &signInBody);

} // namespace quorell::test

// ---- Attacks and measurements of the service's bounds, each from loopback addresses of its
// own, for the tests and for quorell-bench-serviceload.

namespace quorell::test {

// Kept-open GETs: `connections` TLS connections shared by `threads` threads, each sending
// `target` and reading its reply, one after another, for `duration`.
struct RateResult {
    long answered = 0;
    long failed = 0;
    double seconds = 0;
    std::string firstFailure;
    double PerSecond() const { return seconds > 0 ? double(answered) / seconds : 0; }
};
RateResult RunKeptOpenGets(int port, const std::string &target, int connections, int threads,
    std::chrono::milliseconds duration);

// The /status oracle: `realCodes` pages are loaded first (127.13.0.1, their cookies dropped),
// then `connections` kept-open connections (127.13.0.2 and up) pipeline GET /status?code= for
// random codes of the issued shape for `duration`, the real codes among the first asked.
struct StatusGuessResult {
    long answered = 0;
    double seconds = 0;
    int realAsked = 0;
    int realConfirmed = 0; // answered with a state other than "unknown"
};
StatusGuessResult RunStatusGuesses(
    int port, int connections, std::chrono::milliseconds duration, int realCodes);

// A spread guesser of sign-ins: `networks` /24s (127.64.0.0/24 and up) of `perNetwork`
// addresses each (at most 254), each address in turn sending `perConnection` well-formed
// sign-ins for random codes down one resumed TLS connection, `inFlight` connections at a time,
// for `duration`. A reply "unknown or expired code" is a guess checked; "too many attempts" one
// refused unread.
struct GuessResult {
    long checked = 0;
    long refused = 0;
    long other = 0;
    long failedConnections = 0;
    double seconds = 0;
    long checkedFirstSecond = 0;
    double CheckedPerSecond() const { return seconds > 0 ? double(checked) / seconds : 0; }
};
GuessResult RunSpreadGuesses(int port, int networks, int perNetwork, int perConnection,
    std::chrono::milliseconds duration, int inFlight = 256);

// Connections held open on a thread of their own until the object goes: each kind from
// `addresses` loopback addresses of its own, `perAddress` from each.
class HeldConnections {
public:
    enum class Kind {
        // One GET /apps/, then POSTs whose 10-byte bodies come a byte every `every`, the next
        // request's first bytes sent at once after the last byte of a body, replies read as
        // they come (127.10.x.y): always in the middle of a request.
        SlowBodies,
        // One GET /apps/, then another every `every` (127.11.x.y): kept open, idle between.
        KeptOpen,
        // Plain TCP connections that never send a byte and connect again at once when closed
        // (127.12.x.y).
        Churn,
        // TLS handshake and one GET /apps/, then silence (127.14.x.y): idle TLS connections.
        IdleTls,
        // A head of 15 KiB, whole, and 8,000 of its body's 8,192 bytes, then silence
        // (127.16.x.y): the most one request holds of the service while it is read.
        FullRequests,
        // Two pipelined GET /status for a code of 16,000 bytes that are no UTF-8, whose replies
        // are never read (127.17.x.y).
        StalledReplies,
        // Plain TCP: a ClientHello of 130,000 bytes but for its last 10, then silence
        // (127.18.x.y); connects again when closed.
        BigHellos,
        // GET /apps/ pipelined without end, replies never read (127.19.x.y): it writes for as
        // long as the service reads.
        Unread,
        // As BigHellos, a ClientHello of 8 KiB, the longest the service takes (127.20.x.y).
        LongestHellos,
    };
    // firstAddress: the kind's addresses from the n-th on, so that several of one kind, each on
    // a thread of its own, share no address.
    HeldConnections(int port, Kind kind, int addresses, int perAddress,
        std::chrono::milliseconds every = std::chrono::milliseconds(500), int firstAddress = 0);
    ~HeldConnections();
    HeldConnections(const HeldConnections &) = delete;
    HeldConnections &operator=(const HeldConnections &) = delete;

    // Waits up to `wait` until every connection has been made once (for IdleTls, served once).
    bool WaitEstablished(std::chrono::milliseconds wait) const;
    int Established() const; // connections made (TLS ones: served once) so far
    int Open() const; // those open now
    long Connects() const; // every connect, reconnections included
    long Written() const; // bytes of requests taken by the service (Unread)

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// `count` newcomers, one every `every`, each loading `target` over a new TLS connection from
// `source`: how many got a 200, and the first failure.
struct NewcomerResult {
    int tried = 0;
    int served = 0;
    std::string firstFailure;
};
NewcomerResult VisitNewcomers(int port, const std::string &caFile, const std::string &target,
    const std::string &source, int count, std::chrono::milliseconds every);

// Codes taken from one network: `addresses` addresses of 127.9.0.0/24 (127.9.0.1 and up)
// pipelining `requests` GET / each, as RunCodeFlood does.
CodeFloodResult RunNetworkCodeFlood(
    int port, int addresses, int requests, std::chrono::milliseconds timeout);

} // namespace quorell::test

// ---- The attacks of a spread holder of addresses (serviceattacks.cpp), each measured by what
// the people beside it still get.

namespace quorell::test {

// A spread stall: `connections` TLS connections, one from each address, the addresses spread
// over `networks` /24s (127.30.n.h), each pipelining two GET /status for a code of 16,000 bytes
// that are no UTF-8 and never reading the replies, reset and made again `remakeEvery` after it
// was made; `newcomersPerSecond` newcomers meanwhile, each from an address of its own
// (127.31.x.y) loading /apps/ over a TLS connection; and the visitor and client of RunProbes
// (127.0.0.2, the sign-in's body split as `probes.splitPost` says) once the stall holds. With
// `endless`, each stalling connection pipelines GET /apps/ without end instead, so that its
// replies stall however small they are.
struct StallOptions {
    ProbeOptions probes;
    int connections = 4096;
    int networks = 17;
    bool endless = false;
    std::chrono::milliseconds remakeEvery { 9500 };
    int newcomersPerSecond = 0;
    std::chrono::milliseconds ramp { 3000 };
    std::chrono::milliseconds probing { 30000 };
};
struct StallResult {
    ProbeResult probes;
    long stallConnects = 0;
    long stallHandshakes = 0;
    long newcomers = 0;
    long newcomersServed = 0;
    std::string newcomerFailure; // the first
};
StallResult RunSpreadStall(const StallOptions &options);

// A network's failed sign-ins beside a neighbour's real ones: `guessers` addresses of
// 127.88.0.0/24 (127.88.0.1 and up) POST sign-ins of the client's form for random codes,
// `guessesPerSecond` together, each over a TLS connection of its own; meanwhile the neighbour
// 127.88.0.200 loads the page and signs in for its code, every `neighbourEvery`.
struct NeighbourOptions {
    int port = 0;
    std::string caFile;
    int guessers = 60;
    double guessesPerSecond = 50;
    std::chrono::milliseconds neighbourEvery { 700 };
    std::chrono::milliseconds duration { 60000 };
    std::function<std::string(const std::string &code)> signInBody;
};
struct NeighbourResult {
    int tries = 0;
    int signedIn = 0;
    std::string firstFailure;
    long guesses = 0;
    long checked = 0; // answered "unknown or expired code"
    long refused = 0; // answered "too many attempts"
    double seconds = 0;
};
NeighbourResult RunNeighbourSignIns(const NeighbourOptions &options);

// Codes churned by rotating addresses: `addresses` addresses in `networks` /24s (127.100.0.0
// and up, as many in each), each loading the page in turn over a resumed TLS connection of its
// own, `inFlight` at a time, without end; once `fill` pages have been loaded (the code table
// full), a newcomer (127.0.0.5) loads the page and asks /status for its code with its cookie
// every second, until the code is no longer "issued" or `watch` has passed.
struct ChurnOptions {
    int port = 0;
    std::string caFile;
    int addresses = 105'000;
    int networks = 420;
    int fill = 100'000;
    int inFlight = 128;
    std::chrono::seconds watch { 330 };
};
struct ChurnResult {
    long pageLoads = 0;
    double loadsPerSecond = 0; // while the newcomer watched
    bool newcomerGotCode = false;
    double codeIssuedSeconds = 0; // how long the newcomer's code stayed "issued"
    std::string lastState; // what /status said last
};
ChurnResult RunCodeChurn(const ChurnOptions &options);

} // namespace quorell::test
