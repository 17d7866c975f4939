#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <string_view>

// The names the HTTPS server uses for Asio and Beast, in one place.
namespace quorell {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
// A connection's socket and timer run on the event loop of the one thread that serves it.
using Executor = boost::asio::io_context::executor_type;
using ConnectionSocket = boost::asio::basic_stream_socket<tcp, Executor>;
using ConnectionTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline std::string_view View(beast::string_view text)
{
    return { text.data(), text.size() };
}

inline beast::string_view Beast(std::string_view text)
{
    return { text.data(), text.size() };
}

} // namespace quorell
