/*
 * Builds a token client whose four operations throw instead of reaching a token. Each throw sits
 * in a coroutine body, so it surfaces when the returned awaitable is awaited and not at the call.
 */
#include "protocol/service_account_token_client.hpp"

namespace velthor::protocol {

UnimplementedTokenOperation::UnimplementedTokenOperation(const std::string& operation)
    : std::logic_error("Unimplemented: 'ServiceAccountTokenClient." + operation + "'") {}

ServiceAccountTokenClient ServiceAccountTokenClient::unimplemented() {
    ServiceAccountTokenClient client;
    client.remove = []() -> asio::awaitable<void> {
        throw UnimplementedTokenOperation("delete");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen at
        // the call.
        co_return;
    };
    client.isPresent = []() -> asio::awaitable<bool> {
        throw UnimplementedTokenOperation("isPresent");
        co_return false;
    };
    client.load = []() -> asio::awaitable<SecretBytes> {
        throw UnimplementedTokenOperation("load");
        co_return SecretBytes();
    };
    client.replace = [](SecretBytes) -> asio::awaitable<void> {
        throw UnimplementedTokenOperation("replace");
        co_return;
    };
    return client;
}

}  // namespace velthor::protocol
