/*
 * Turns an HTTPRequest into a Beast message, writes it to a connection and reads the whole
 * response into an Attempt. I/O errors come back in the Attempt, whose phase tells whether the
 * write or the read failed.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <string>
#include <utility>

#include "http/connection.hpp"

namespace velthor::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

namespace {

// Makes co_await yield the error code as a value in a tuple instead of throwing it.
constexpr auto messageUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

RequestMessage buildMessage(const HTTPRequest& request) {
    RequestMessage message;
    message.version(11);
    const auto verb = beast_http::string_to_verb(request.method);
    // Beast throws when given verb::unknown, so a method it does not know is kept as text.
    if (verb == beast_http::verb::unknown) {
        message.method_string(request.method);
    } else {
        message.method(verb);
    }
    message.target(request.url.target());
    message.set(beast_http::field::host, request.url.authority());
    for (const auto& field : request.headers) {
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        message.insert(field.name, field.value);
    }
    message.body() = request.body;
    // Comes after the method and body are set because it derives the framing from both: a 5-byte
    // body gives Content-Length: 5.
    message.prepare_payload();
    return message;
}

asio::awaitable<Attempt> sendOn(Connection& connection, RequestMessage& message, const HTTPClientOptions& options) {
    Attempt attempt;
    auto [writeError, written] = co_await beast_http::async_write(connection.stream, message, messageUseTuple);
    (void)written;
    if (writeError) {
        attempt.error = writeError;
        co_return attempt;
    }

    attempt.phase = Phase::read;
    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::vector_body<std::uint8_t>> parser;
    // Going over either limit ends the read with an error that classify maps to
    // dataLengthExceedsMaximum.
    parser.body_limit(options.maxResponseBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(options.maxResponseHeaderBytes));
    // A HEAD response may announce a Content-Length yet carry no body; without skip the parser
    // would wait for bytes that never come.
    if (message.method() == beast_http::verb::head) {
        parser.skip(true);
    }
    auto [readError, read] = co_await beast_http::async_read(connection.stream, buffer, parser, messageUseTuple);
    (void)read;
    // Set before the error check, so a failed read also reports whether the server had begun to
    // answer; the buffer counts bytes received but not yet parsed.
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
        // The names and values are views into response, so they are copied into strings that
        // outlive it.
        result.response.headers.push_back(
            HTTPHeaderField{std::string(field.name_string()), std::string(field.value())});
    }
    result.body = std::move(response.body());
    attempt.result = std::move(result);
    co_return attempt;
}

}  // namespace velthor::platform::http::detail
