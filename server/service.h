#pragma once

#include "server/registry.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorell {

class Listener;

// A reference sign-in service over HTTPS:
//   GET  /                 a page that issues a code and waits for the client to vouch for it
//                          (on the help host: the help page, with the master password at #passwd)
//   GET  /signin.js, /quorell.css   the page's script and style
//   GET  /status?code=...  {"code": ..., "state": "issued" | "signed-in" | "expired" | "unknown"}
//   GET  /apps/            the product list
//   POST /enter/index.php  the client's request; answers "<wait>|<message>" as text/plain
// It is event-driven (Boost.Beast on Asio), so slow and idle connections hold a socket and a
// timer each, never a thread.
struct ServiceOptions {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::string certFile; // PEM certificate chain
    std::string keyFile; // PEM private key
    std::string bindAddress = "127.0.0.1";
    int port = 8443; // 0 picks a free port; Port() tells which
    // Host (with the port, when it is given here) whose GET / is the help page.
    std::string helpHost;
    std::string appkey;
    std::chrono::milliseconds signedInWait { 3000 };
    std::chrono::milliseconds refusedWait { 2000 };
    std::chrono::seconds codeLifetime = std::chrono::minutes(5);
    // Tests move time with their own clock.
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // One line per sign-in request, verdict and code (never the body: it holds mp).
    std::function<void(const std::string &line)> log;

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
    // Codes one address may hold at once: a small share of CodeRegistry::kMaxCodes.
    std::size_t codesPerAddress = CodeRegistry::kMaxCodes / 100;
    // Codes the addresses of one network (an IPv4 /24, an IPv6 /48) may hold together.
    std::size_t codesPerNetwork = CodeRegistry::kMaxCodes / 10;
    // Strict-Transport-Security's max-age; 0 tells browsers to forget it (the demo on
    // localhost, which would otherwise pin every local port to HTTPS).
    std::chrono::seconds hstsMaxAge = std::chrono::days(365);
};

// A reply that a test hands back instead of the service's own.
struct RawReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
};

class SignInService {
public:
    // The largest request body read; the client's five fields take well under 2 KiB.
    static constexpr std::size_t kMaxBodyBytes = 8 * 1024;
    // The request line and header fields together, and the number of header fields.
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
    static constexpr std::size_t kMaxHeaderFields = 100;

    explicit SignInService(ServiceOptions options);
    ~SignInService();
    SignInService(const SignInService &) = delete;
    SignInService &operator=(const SignInService &) = delete;

    // Binds and serves on background threads. False, with Error() saying why, when the
    // certificate or key cannot be loaded or the address cannot be bound (another service on
    // the same address and port included). Call once.
    bool Start();
    // Stops serving and waits for the threads: idle connections are closed, requests in flight
    // are answered first (for a few seconds at most).
    void Stop();

    int Port() const { return port_; }
    const std::string &Error() const { return error_; }
    CodeRegistry &Registry() { return registry_; }
    std::chrono::system_clock::time_point Now() const { return options_.clock(); }

    // For tests and tools: holds a code of the caller's choosing, freshly issued.
    bool RegisterCode(const std::string &code);

    // For tests and tools: called, on a thread of the service's own, with the raw body of every
    // POST to /enter/index.php before it is looked at.
    using RequestObserver = std::function<void(const std::string &body)>;
    void SetRequestObserver(RequestObserver observer);

    // For tests and tools: given the raw body of a POST to /enter/index.php, returns the reply
    // to send instead of the service's own (any status, any body, possibly after a delay), or
    // nothing to let the service answer. Runs on a thread of its own, apart from the threads
    // that serve connections, so a slow override holds up only its own request; Stop waits for
    // it.
    using ReplyOverride = std::function<std::optional<RawReply>(const std::string &body)>;
    void SetReplyOverride(ReplyOverride override);

    // For reply overrides that stand for a slow or silent server: sleeps for the given time,
    // or until Stop begins. True when the full time has passed.
    bool SleepUnlessStopped(std::chrono::milliseconds duration);

private:
    friend class Listener;

    ServiceOptions options_;
    CodeRegistry registry_;
    int port_ = 0;
    std::string error_;

    std::mutex hooksMutex_;
    RequestObserver observer_;
    ReplyOverride override_;

    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopping_ = false;

    std::unique_ptr<Listener> listener_; // last: it serves with everything above
};

} // namespace quorell
