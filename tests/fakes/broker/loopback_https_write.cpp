// The write step of the loopback HTTPS server; see loopback_https_steps.hpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

#include "fakes/broker/loopback_https_steps.hpp"

namespace velthor::testing::loopback_https {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// With as_tuple the write's error arrives as a value to return, so a peer that closed early raises
// no exception in the coroutine.
constexpr auto writeUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<boost::system::error_code> writeResponse(TLSStream& stream, LoopbackResponse answer,
                                                         bool keepAlive) {
    beast_http::response<beast_http::vector_body<std::uint8_t>> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    if (answer.location) {
        response.set(beast_http::field::location, *answer.location);
    }
    // insert() adds a field where set() replaces one, so a name listed twice goes out twice.
    for (const auto& [name, value] : answer.headers) {
        response.insert(name, value);
    }
    // This test has to come before the body is moved out below, as answer.body is only meaningful
    // until then.
    if (!answer.body.empty() && !answer.contentType.empty()) {
        response.set(beast_http::field::content_type, answer.contentType);
    }
    response.body() = std::move(answer.body);
    // Derives Content-Length from the body, so the body must already be in place.
    response.prepare_payload();
    response.keep_alive(keepAlive);
    auto [writeError, written] = co_await beast_http::async_write(stream, response, writeUseTuple);
    (void)written;
    co_return writeError;
}

}  // namespace velthor::testing::loopback_https
