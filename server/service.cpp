#include "server/service.h"

#include "server/listener.h"

#include <utility>

namespace quorell {

SignInService::SignInService(ServiceOptions options)
    : options_(std::move(options))
    , registry_(options_.codeLifetime, options_.codesPerAddress, options_.codesPerNetwork)
{
}

SignInService::~SignInService()
{
    Stop();
}

bool SignInService::Start()
{
    listener_ = std::make_unique<Listener>(*this);
    error_ = listener_->Start();
    if (error_.empty()) {
        port_ = listener_->Port();
        return true;
    }
    listener_.reset();
    port_ = 0;
    return false;
}

void SignInService::Stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopCondition_.notify_all();
    if (listener_)
        listener_->Stop();
}

bool SignInService::RegisterCode(const std::string &code)
{
    return registry_.Register(code, options_.clock());
}

void SignInService::SetRequestObserver(RequestObserver observer)
{
    std::lock_guard lock(hooksMutex_);
    observer_ = std::move(observer);
}

void SignInService::SetReplyOverride(ReplyOverride override)
{
    std::lock_guard lock(hooksMutex_);
    override_ = std::move(override);
}

bool SignInService::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, duration, [this] { return stopping_; });
}

} // namespace quorell
