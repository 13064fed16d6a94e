#include "app/clients/app_token_client.hpp"

#include <memory>
#include <utility>

#include "app/clients/realm_app_client.hpp"
#include "protocol/token_request.hpp"

// The app's token client over the core's "token" domain; see the header.

namespace velthor::app {

namespace {

namespace asio = boost::asio;

struct TokenDomainLink {
    CorePerform perform;
    std::function<asio::awaitable<void>()> ensureCoreStarted;
};

// Steps 1 to 5 of the header: the reply, tokenError already thrown.
asio::awaitable<runtime::MacTokenReply> sendTokenOperation(std::shared_ptr<const TokenDomainLink> link,
                                                           runtime::MacTokenRequest::Operation operation) {
    co_await link->ensureCoreStarted();
    runtime::MacTokenRequest request;
    request.operation = std::move(operation);
    Bytes encoded;
    {
        const base::SecretBytes wiped = runtime::encodeMacTokenRequest(request);
        encoded.assign(wiped.begin(), wiped.end());
    }
    const Bytes replyBytes = co_await link->perform(std::move(encoded), tokenRequestTimeout, ipc::MacCoreClientRole::ui);
    runtime::MacTokenReply reply = runtime::decodeMacTokenReply(replyBytes);
    if (const auto* failed = std::get_if<runtime::token_reply::TokenError>(&reply)) {
        throw runtime::ServiceAccountTokenError(failed->error);
    }
    co_return reply;
}

}  // namespace

runtime::ServiceAccountTokenClient appServiceAccountTokenClient(CorePerform perform,
                                                                std::function<asio::awaitable<void>()> ensureCoreStarted) {
    auto link = std::make_shared<const TokenDomainLink>(TokenDomainLink{std::move(perform), std::move(ensureCoreStarted)});
    runtime::ServiceAccountTokenClient client;
    client.remove = [link]() -> asio::awaitable<void> {
        runtime::MacTokenRequest::Operation operation = runtime::token_operation::Delete{};
        co_await sendTokenOperation(link, std::move(operation));
    };
    client.isPresent = [link]() -> asio::awaitable<bool> {
        runtime::MacTokenRequest::Operation operation = runtime::token_operation::IsPresent{};
        const auto reply = co_await sendTokenOperation(link, std::move(operation));
        const auto* present = std::get_if<runtime::token_reply::Present>(&reply);
        if (!present) {
            ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::unavailable);
        }
        co_return present->present;
    };
    client.load = []() -> asio::awaitable<base::SecretBytes> {
        ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::unauthorized);
        co_return base::SecretBytes();
    };
    client.replace = [link](base::SecretBytes token) -> asio::awaitable<void> {
        runtime::MacTokenRequest::Operation operation = runtime::token_operation::Replace{std::move(token)};
        co_await sendTokenOperation(link, std::move(operation));
    };
    return client;
}

runtime::ServiceAccountTokenClient liveAppServiceAccountTokenClient() {
    RealmAppIO io = RealmAppIO::live();
    return appServiceAccountTokenClient(std::move(io.perform), std::move(io.ensureCoreStarted));
}

}  // namespace velthor::app
