#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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
