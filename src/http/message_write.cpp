#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

#include "http/connection.hpp"

// The write step of an exchange. Beast's serializer over a TLS stream is one of
// the two large instantiations of an exchange; the read step (message_read.cpp)
// is the other, and each has a unit of its own.

namespace velthor::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

constexpr auto writeUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

RequestMessage buildMessage(const HTTPRequest& request) {
    RequestMessage message;
    message.version(11);
    const auto verb = beast_http::string_to_verb(request.method);
    if (verb == beast_http::verb::unknown) {
        message.method_string(request.method);
    } else {
        message.method(verb);
    }
    message.target(request.url.target());
    message.set(beast_http::field::host, request.url.authority());
    for (const auto& field : request.headers) {
        message.insert(field.name, field.value);
    }
    message.body() = request.body;
    message.prepare_payload();
    return message;
}

asio::awaitable<Attempt> sendOn(Connection& connection, RequestMessage& message, const HTTPClientOptions& options,
                                Activity* activity) {
    auto [writeError, written] =
        co_await beast_http::async_write(connection.stream, message, writeUseTuple);
    (void)written;
    if (writeError) {
        Attempt attempt;
        attempt.error = writeError;
        co_return attempt;
    }
    co_return co_await readResponse(connection, message.method() == beast_http::verb::head, options, activity);
}

}  // namespace velthor::http::detail
