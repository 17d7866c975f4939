#pragma once

#include "server/routes.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorell {

// What a test or a tool may hook into the client's endpoint: an observer of each request's
// body, and an override of the service's reply. The hooks run on threads of their own, made
// with the first hooked request, apart from the threads that serve connections: a slow
// override holds up only its own request, and a service with no hook runs no thread for them.
class RequestHooks {
public:
    using Observer = std::function<void(const std::string &body)>;
    // The reply to send instead of the service's own, or nothing to let the service answer.
    using Override = std::function<std::optional<RouteReply>(const std::string &body)>;

    RequestHooks() = default;
    ~RequestHooks() { Stop(); }
    RequestHooks(const RequestHooks &) = delete;
    RequestHooks &operator=(const RequestHooks &) = delete;

    void SetObserver(Observer observer);
    void SetOverride(Override override);

    // When something is hooked: runs the hooks on a thread of their own, then `done` with the
    // override's reply (none: the routes answer). False when nothing is hooked, or once
    // stopping; the caller then answers as usual.
    bool Run(const std::string &body, std::function<void(std::optional<RouteReply>)> done);

    // No hook starts from here on; the ones queued or running finish first.
    void Stop();

private:
    void Serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    Observer observer_;
    Override override_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

} // namespace quorell
