#include "server/service.h"

#include "server/answers.h"
#include "server/http.h"
#include "server/listener.h"
#include "server/tls.h"
#include "server/workers.h"

#include <utility>

namespace quorell {
namespace {

// How long Stop lets requests in hand finish.
constexpr auto kStopGrace = std::chrono::seconds(5);

} // namespace

struct SignInService::Https {
    Https(const ServiceOptions &options, Routes &routes, RequestHooks &hooks)
        : answerer(options, routes, hooks)
        , workers(options.threads)
        , listener(options, workers, { answerer, tls, options })
    {
    }

    void Stop()
    {
        listener.StopAccepting();
        listener.Table().StopAll(kStopGrace);
        workers.Stop();
    }

    ssl::context tls { ssl::context::tls_server };
    Answerer answerer;
    // The sessions they still hold when they go use the two above.
    Workers workers;
    Listener listener; // before the workers go: its acceptor is on one of them
};

SignInService::SignInService(ServiceOptions options)
    : options_(std::move(options))
    , registry_(options_.codeLifetime, options_.codesPerAddress, options_.codesPerNetwork)
    , attempts_(options_.failedSignInsPerMinute, options_.failedSignInsPerNetworkPerMinute,
          options_.failedSignInBurstPerNetwork)
    , routes_(options_, registry_, attempts_)
{
}

SignInService::~SignInService()
{
    Stop();
}

bool SignInService::Start()
{
    https_ = std::make_unique<Https>(options_, routes_, hooks_);
    error_ = ConfigureServerTls(https_->tls.native_handle(), options_.certFile, options_.keyFile);
    if (error_.empty())
        error_ = https_->listener.Start();
    if (error_.empty()) {
        port_ = https_->listener.Port();
        https_->workers.Start();
        return true;
    }
    https_.reset();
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
    // Overrides asleep in SleepUnlessStopped have been woken: the hooks finish first, and the
    // replies they give still go out while the listener serves.
    hooks_.Stop();
    if (https_)
        https_->Stop();
}

bool SignInService::RegisterCode(const std::string &code)
{
    return registry_.Register(code, options_.clock());
}

void SignInService::SetRequestObserver(RequestObserver observer)
{
    hooks_.SetObserver(std::move(observer));
}

void SignInService::SetReplyOverride(ReplyOverride override)
{
    hooks_.SetOverride(std::move(override));
}

bool SignInService::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, duration, [this] { return stopping_; });
}

} // namespace quorell
