#pragma once

#include "server/registry.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace quorell {

// A reference sign-in service over HTTPS:
//   GET  /                 a page that issues a code and waits for the client to vouch for it
//                          (on the help host: the help page, with the master password at #passwd)
//   GET  /status?code=...  {"code": ..., "state": "issued" | "signed-in" | "expired" | "unknown"}
//   GET  /apps/            the product list
//   POST /enter/index.php  the client's request; answers "<wait>|<message>" as text/plain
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
};

// A reply that a test hands back instead of the service's own.
struct RawReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
};

class SignInService {
public:
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

    explicit SignInService(ServiceOptions options);
    ~SignInService();
    SignInService(const SignInService &) = delete;
    SignInService &operator=(const SignInService &) = delete;

    // Binds and serves on a background thread. False, with Error() saying why, when the
    // certificate or key cannot be loaded or the address cannot be bound. Call once.
    bool Start();
    // Stops serving and waits for the thread; requests in flight are finished first.
    void Stop();

    int Port() const { return port_; }
    const std::string &Error() const { return error_; }
    CodeRegistry &Registry() { return registry_; }
    std::chrono::system_clock::time_point Now() const { return options_.clock(); }

    // For tests and tools: holds a code of the caller's choosing, freshly issued.
    bool RegisterCode(const std::string &code);

    // For tests and tools: called, on a server thread, with the raw body of every POST to
    // /enter/index.php before it is looked at.
    using RequestObserver = std::function<void(const std::string &body)>;
    void SetRequestObserver(RequestObserver observer);

    // For tests and tools: given the raw body of a POST to /enter/index.php, returns the reply
    // to send instead of the service's own (any status, any body, possibly after a delay), or
    // nothing to let the service answer. Runs on a server thread; Stop waits for it.
    using ReplyOverride = std::function<std::optional<RawReply>(const std::string &body)>;
    void SetReplyOverride(ReplyOverride override);

    // For reply overrides that stand for a slow or silent server: sleeps for the given time,
    // or until Stop begins. True when the full time has passed.
    bool SleepUnlessStopped(std::chrono::milliseconds duration);

private:
    void Route();
    std::string EnterReply(const std::string &contentType, const std::string &body);

    ServiceOptions options_;
    CodeRegistry registry_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string error_;

    std::mutex hooksMutex_;
    RequestObserver observer_;
    ReplyOverride override_;

    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopping_ = false;
};

} // namespace quorell
