#include "core/vault/transport.hpp"

#include "core/vault/errors.hpp"
#include "core/vault/settings.hpp"
#include "platform/async/clock.hpp"

namespace velthor::core::vault {

http::HTTPClientOptions nativeClientOptions() {
    http::HTTPClientOptions options;
    options.maxResponseBodyBytes = settings::kMaxBodyBytes;
    return options;
}

namespace {

// A free coroutine that owns its arguments, so it never refers to the
// std::function that started it.
asio::awaitable<http::HTTPResult> exchange(std::shared_ptr<const http::HTTPClient> client,
                                           http::HTTPRequest request) {
    try {
        co_return co_await client->fetch(std::move(request));
    } catch (const http::HTTPError& error) {
        if (error.code() == http::HTTPErrorCode::dataLengthExceedsMaximum) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
        throw;
    }
}

}  // namespace

NativeTransport httpTransport(std::shared_ptr<const http::HTTPClient> client) {
    return [client = std::move(client)](http::HTTPRequest request) { return exchange(client, std::move(request)); };
}

NativeTransport standardTransport() {
    // Created once, also under concurrent first calls (a function-local static).
    static platform::async::ContinuousClock clock;
    static const auto client = std::make_shared<const http::HTTPClient>(clock, nativeClientOptions());
    return httpTransport(client);
}

}  // namespace velthor::core::vault
