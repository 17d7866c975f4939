#pragma once

#include "server/registry.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quorell {

// What one request may hold: the client's five fields take well under 2 KiB.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024;
// The request line and header fields together, and the number of header fields.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;

// How the reference sign-in service runs: where it listens, what it answers with, and what
// one client may take of it.
struct ServiceOptions {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using Log = std::function<void(const std::string &line)>;

    std::string certFile; // PEM certificate chain
    std::string keyFile; // PEM private key
    std::string bindAddress = "127.0.0.1";
    int port = 8443; // 0 picks a free port; SignInService::Port() tells which
    // Host (with the port, when it is given here) whose GET / is the help page.
    std::string helpHost;
    std::string appkey;
    std::chrono::milliseconds signedInWait { 3000 };
    std::chrono::milliseconds refusedWait { 2000 };
    std::chrono::seconds codeLifetime = std::chrono::minutes(5);
    // Every duration (a code's life, a refusal, a network's bucket) runs on the steady clock, so
    // that a wall clock stepped back lengthens none of them; the wall clock reads only the UTC
    // date and time a client's time stamp is checked against. Tests move both with their own.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    WallClock wallClock = [] { return std::chrono::system_clock::now(); };
    // One line per sign-in request, verdict and code (never the body: it holds mp).
    Log log;
    // One line per connection that fails or is refused, naming the step ("handshake",
    // "read head", ...) and why; none when empty (quorell-service --log turns it on).
    Log connectionLog;

    // Threads serving connections; 0 is one per processor, at least two.
    int threads = 0;
    // The TLS handshake and the whole request head (and then the body, and the writing of the
    // reply) must each arrive within headTimeout; a kept-open connection may idle for
    // idleTimeout between requests.
    std::chrono::seconds headTimeout { 10 };
    std::chrono::seconds idleTimeout { 5 };
    // Connections one address (an IPv6 /64) may hold open, and all addresses together; the
    // total is also kept below the process's limit on open files.
    std::size_t connectionsPerAddress = 32;
    std::size_t maxConnections = 4096;
    // Failed sign-ins one address may make in a minute before it is refused for a minute.
    int failedSignInsPerMinute = 10;
    // Failed sign-ins the addresses of one network (an IPv4 /24, an IPv6 /48) may make
    // together: this many at once, then this many a minute.
    int failedSignInBurstPerNetwork = 10;
    int failedSignInsPerNetworkPerMinute = 60;
    // Codes one address may hold at once: a small share of CodeRegistry::kMaxCodes.
    std::size_t codesPerAddress = CodeRegistry::kMaxCodes / 100;
    // Codes the addresses of one network (an IPv4 /24, an IPv6 /48) may hold together.
    std::size_t codesPerNetwork = CodeRegistry::kMaxCodes / 10;
    // Strict-Transport-Security's max-age; 0 tells browsers to forget it (the demo on
    // localhost, which would otherwise pin every local port to HTTPS).
    std::chrono::seconds hstsMaxAge = std::chrono::days(365);
};

} // namespace quorell
