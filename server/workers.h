#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quorell {

// The threads that serve connections, each running an event loop of its own: a connection
// lives on one of them from its accept to its end, so its steps need no strand, no lock and no
// other thread's wake-up. Connections are handed to them in turn.
class Workers {
public:
    // One per processor (at least two) for 0.
    explicit Workers(int threads);
    ~Workers() { Stop(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    void Start();
    // Ends the loops and waits for the threads; what a loop still holds goes with it.
    void Stop();

    boost::asio::io_context &Next();
    boost::asio::io_context &First() { return *contexts_.front(); }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_ { 0 };
};

} // namespace quorell
