/*
 * Turns the token client's endpoints into requests over an injected transport. The transport and
 * the core start sit in one immutable link that the closures share, so copies of the client use
 * the same pair. An endpoint picks an operation, one shared coroutine sends it and throws a token
 * error, and the endpoint then maps what is left of the reply. Loading bypasses that path.
 */
#include "app/clients/app_token_client.hpp"

#include <memory>
#include <utility>

#include "app/clients/realm_app_client.hpp"
#include "protocol/token_request.hpp"

// The app's token client over the core's "token" domain; see the header.

namespace velthor::app::clients {

namespace {

namespace asio = boost::asio;

struct TokenDomainLink {
    CorePerform perform;
    std::function<asio::awaitable<void>()> ensureCoreStarted;
};

// Steps 1 to 5 of the header: the reply, tokenError already thrown.
asio::awaitable<protocol::MacTokenReply> sendTokenOperation(std::shared_ptr<const TokenDomainLink> link,
                                                           protocol::MacTokenRequest::Operation operation) {
    co_await link->ensureCoreStarted();
    protocol::MacTokenRequest request;
    request.operation = std::move(operation);
    Bytes encoded;
    {
        // The block ends the wiping buffer's life before the send, so it does not stay in the
        // coroutine frame while the reply is awaited.
        const base::SecretBytes wiped = protocol::encodeMacTokenRequest(request);
        encoded.assign(wiped.begin(), wiped.end());
    }
    const Bytes replyBytes = co_await link->perform(std::move(encoded), tokenRequestTimeout, protocol::MacCoreClientRole::ui);
    protocol::MacTokenReply reply = protocol::decodeMacTokenReply(replyBytes);
    if (const auto* failed = std::get_if<protocol::token_reply::TokenError>(&reply)) {
        throw protocol::ServiceAccountTokenError(failed->error);
    }
    co_return reply;
}

}  // namespace

protocol::ServiceAccountTokenClient appServiceAccountTokenClient(CorePerform perform,
                                                                std::function<asio::awaitable<void>()> ensureCoreStarted) {
    // sendTokenOperation takes the link by value, so its frame keeps both functions alive while a
    // request is suspended, even if the client is gone by then.
    auto link = std::make_shared<const TokenDomainLink>(TokenDomainLink{std::move(perform), std::move(ensureCoreStarted)});
    protocol::ServiceAccountTokenClient client;
    client.remove = [link]() -> asio::awaitable<void> {
        protocol::MacTokenRequest::Operation operation = protocol::token_operation::Delete{};
        co_await sendTokenOperation(link, std::move(operation));
    };
    client.isPresent = [link]() -> asio::awaitable<bool> {
        protocol::MacTokenRequest::Operation operation = protocol::token_operation::IsPresent{};
        const auto reply = co_await sendTokenOperation(link, std::move(operation));
        const auto* present = std::get_if<protocol::token_reply::Present>(&reply);
        if (!present) {
            // A `success` reply carries no Bool, so it becomes an error and is not read as an
            // absent token.
            protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
        }
        co_return present->present;
    };
    client.load = []() -> asio::awaitable<base::SecretBytes> {
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unauthorized);
        // The co_return makes this lambda a coroutine, so the error surfaces when the result is
        // awaited and not when `load` is called.
        co_return base::SecretBytes();
    };
    client.replace = [link](base::SecretBytes token) -> asio::awaitable<void> {
        protocol::MacTokenRequest::Operation operation = protocol::token_operation::Replace{std::move(token)};
        co_await sendTokenOperation(link, std::move(operation));
    };
    return client;
}

protocol::ServiceAccountTokenClient liveAppServiceAccountTokenClient() {
    RealmAppIO io = RealmAppIO::live();
    return appServiceAccountTokenClient(std::move(io.perform), std::move(io.ensureCoreStarted));
}

}  // namespace velthor::app::clients
