#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <string>
#include <utility>

#include "http/connection.hpp"

// The read step of an exchange: Beast's response parser over a TLS stream, in a
// unit of its own (see message_write.cpp).

namespace velthor::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

namespace {

constexpr auto readUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Attempt> readResponse(Connection& connection, bool headRequest, const HTTPClientOptions& options,
                                      Activity* activity) {
    Attempt attempt;
    attempt.phase = Phase::read;
    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.body_limit(options.maxResponseBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(options.maxResponseHeaderBytes));
    if (headRequest) {
        parser.skip(true);
    }
    // Read part by part, as a whole-message read does, so that each part that
    // arrives counts as activity.
    boost::system::error_code readError;
    while (!parser.is_done()) {
        auto [partError, read] =
            co_await beast_http::async_read_some(connection.stream, buffer, parser, readUseTuple);
        (void)read;
        if (partError) {
            readError = partError;
            break;
        }
        if (activity != nullptr) {
            activity->note();
        }
    }
    attempt.responseStarted = parser.got_some() || buffer.size() > 0;
    if (readError) {
        attempt.error = readError;
        co_return attempt;
    }

    auto response = parser.release();
    // Bytes beyond the response are no answer to anything: such a connection is
    // not used again.
    attempt.keepAlive = response.keep_alive() && buffer.size() == 0;
    HTTPResult result;
    result.response.statusCode = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        result.response.headers.push_back(
            HTTPHeaderField{std::string(field.name_string()), std::string(field.value())});
    }
    result.body = std::move(response.body());
    attempt.result = std::move(result);
    co_return attempt;
}

}  // namespace velthor::http::detail
