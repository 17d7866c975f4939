/*
 * Turns each hooked request into a queued job, which a small pool of threads takes in order. The
 * hooks, the queue, the thread list and the stopping flag share one mutex, released while a job
 * runs, so a slow hook does not block Run or the setters.
 */
#include "server/hooks.h"

#include <utility>

namespace quorell {
namespace {

// Threads for the hooks, which may sleep.
constexpr std::size_t kHookThreads = 4;

} // namespace

void RequestHooks::SetObserver(Observer observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void RequestHooks::SetOverride(Override override)
{
    std::lock_guard lock(mutex_);
    override_ = std::move(override);
}

bool RequestHooks::Run(const std::string &body, std::function<void(std::optional<RouteReply>)> done)
{
    std::lock_guard lock(mutex_);
    // Tested under the lock that Stop takes to set the flag, so no job can enter the queue once
    // stopping has begun.
    if (stopping_ || (!observer_ && !override_))
        return false;
    if (threads_.empty()) {
        for (std::size_t i = 0; i < kHookThreads; ++i)
            threads_.emplace_back([this] { Serve(); });
    }
    // The job holds copies of the hooks as they are now; a later setter call changes only the
    // requests queued after it.
    queue_.push_back([body, observer = observer_, override = override_, done = std::move(done)] {
        if (observer)
            observer(body);
        done(override ? override(body) : std::nullopt);
    });
    wake_.notify_one();
    return true;
}

void RequestHooks::Serve()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopping, and nothing left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

void RequestHooks::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The threads are moved out so that they can be joined without the mutex, which Serve
        // needs to drain the queue. A later Stop finds none to join.
        threads = std::move(threads_);
        threads_.clear();
    }
    wake_.notify_all();
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace quorell
