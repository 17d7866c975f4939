/*
 * Spreads connections over a fixed set of single-threaded event loops, built before Start gives
 * each its thread.
 */
#include "server/workers.h"

#include <algorithm>

namespace quorell {

Workers::Workers(int threads)
{
    const unsigned count = threads > 0 ? static_cast<unsigned>(threads)
                                       : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

void Workers::Start()
{
    for (const auto &context : contexts_) {
        threads_.emplace_back([&io = *context] {
            // Runs until stopped, with or without work.
            const auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }
}

// Every loop is told to stop before the first join; clearing the list lets the destructor call
// Stop again.
void Workers::Stop()
{
    for (const auto &context : contexts_)
        context->stop();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

boost::asio::io_context &Workers::Next()
{
    // With three loops, successive calls pick 0, 1, 2, 0.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

} // namespace quorell
