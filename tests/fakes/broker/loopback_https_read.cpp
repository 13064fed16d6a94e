// The read step of the loopback HTTPS server; see loopback_https_steps.hpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <string>
#include <utility>

#include "fakes/broker/loopback_https_steps.hpp"

namespace velthor::testing::loopback_https {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// Errors come back as the first element of the result instead of being thrown, so the caller can
// tell them apart.
constexpr auto readUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Reads one whole request. The buffer belongs to the connection and must be passed again each
// time, since it may already hold the start of the next request.
asio::awaitable<ReadRequest> readRequest(TLSStream& stream, boost::beast::flat_buffer& buffer,
                                         std::size_t maxBodyBytes) {
    ReadRequest out;
    beast_http::request_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.body_limit(maxBodyBytes);
    auto [readError, read] = co_await beast_http::async_read(stream, buffer, parser, readUseTuple);
    (void)read;
    // Reported apart from other errors, because the connection still works and the client can be
    // sent an answer.
    if (readError == beast_http::error::body_limit) {
        out.bodyTooLarge = true;
        co_return out;
    }
    if (readError) {
        out.error = readError;
        co_return out;
    }
    auto& message = parser.get();
    out.keepAlive = message.keep_alive();
    // The parser's strings are views into a message that dies with this frame, so they are copied
    // out.
    out.request.method = std::string(message.method_string());
    out.request.target = std::string(message.target());
    for (const auto& field : message) {
        // Each header field gets its own entry, repeated names included.
        out.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.request.body = std::move(message.body());
    co_return out;
}

}  // namespace velthor::testing::loopback_https
