#pragma once

#include "server/hooks.h"
#include "server/limits.h"
#include "server/options.h"
#include "server/registry.h"
#include "server/routes.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorell {

// A reference sign-in service over HTTPS:
//   GET  /                 a page that issues a code and waits for the client to vouch for it
//                          (on the help host: the help page, with the master password at #passwd)
//   GET  /signin.js, /quorell.css   the page's script and style
//   GET  /status?code=...  {"code": ..., "state": "issued" | "signed-in" | "expired" | "unknown"}
//   GET  /apps/            the product list
//   POST /enter/index.php  the client's request; answers "<wait>|<message>" as text/plain
// It is event-driven (Boost.Beast on Asio), so slow and idle connections hold a socket and a
// timer each, never a thread. Its parts: the routes (what is answered, without a socket), the
// answerer (routes, headers and the tests' hooks, for a connection), the listener (accept,
// admit and the table of connections) and the sessions (one connection's steps).
class SignInService {
public:
    // What one request may hold.
    static constexpr std::size_t kMaxBodyBytes = quorell::kMaxBodyBytes;
    static constexpr std::size_t kMaxHeadBytes = quorell::kMaxHeadBytes;
    static constexpr std::size_t kMaxHeaderFields = quorell::kMaxHeaderFields;

    explicit SignInService(ServiceOptions options);
    ~SignInService();
    SignInService(const SignInService &) = delete;
    SignInService &operator=(const SignInService &) = delete;

    // Binds and serves on background threads. False, with Error() saying which step failed and
    // why, when the certificate or key cannot be loaded or the address cannot be bound
    // (another service on the same address and port included). Call once.
    bool Start();
    // Stops serving and waits for the threads: connections with nothing of a request close at
    // once, requests read whole are answered, and those still arriving (an upload, say) have 4 s
    // to come whole and be answered.
    void Stop();

    int Port() const { return port_; }
    const std::string &Error() const { return error_; }
    CodeRegistry &Registry() { return registry_; }
    CodeRegistry::TimePoint Now() const { return options_.clock(); }

    // For tests and tools: holds a code of the caller's choosing, freshly issued.
    bool RegisterCode(const std::string &code);

    // For tests and tools: called, on a thread of the service's own, with the raw body of every
    // POST to /enter/index.php before it is looked at.
    using RequestObserver = RequestHooks::Observer;
    void SetRequestObserver(RequestObserver observer);

    // For tests and tools: given the raw body of a POST to /enter/index.php, returns the reply
    // to send instead of the service's own (any status, any body, possibly after a delay), or
    // nothing to let the service answer. Runs on a thread of its own, apart from the threads
    // that serve connections, so a slow override holds up only its own request; Stop waits for
    // it.
    using ReplyOverride = RequestHooks::Override;
    void SetReplyOverride(ReplyOverride override);

    // For reply overrides that stand for a slow or silent server: sleeps for the given time,
    // or until Stop begins. True when the full time has passed.
    bool SleepUnlessStopped(std::chrono::milliseconds duration);

private:
    struct Https; // the TLS context, the answerer and the listener (service.cpp)

    ServiceOptions options_;
    CodeRegistry registry_;
    AttemptLimiter attempts_;
    Routes routes_;
    RequestHooks hooks_;
    int port_ = 0;
    std::string error_;

    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopping_ = false;

    std::unique_ptr<Https> https_; // last: it serves with everything above
};

} // namespace quorell
