/*
 * Serves requests about the service-account token, from raw bytes to an encoded reply. handle()
 * checks and decodes the request, then runs perform() on the actor, where mutating_ admits one
 * replace or removal at a time while presence checks go on beside it. Token errors become replies
 * and other failures reach the caller as exceptions. The dependencies built at the end route both
 * changes through the realm runtime.
 */
#include "core/runtime/token_domain.hpp"

#include "core/runtime/realm_runtime.hpp"

#include "base/secret_bytes.hpp"
#include "platform/failure.hpp"

namespace velthor::core::runtime {

namespace {

constexpr std::string_view kTokenDomain = "token";

}  // namespace

std::shared_ptr<MacLocalTokenDispatcher> MacLocalTokenDispatcher::make(const asio::any_io_executor& executor,
                                                                       Dependencies dependencies) {
    // handle() calls shared_from_this(), which throws unless a shared_ptr owns the dispatcher, so
    // create it here rather than on the stack.
    return std::make_shared<MacLocalTokenDispatcher>(executor, std::move(dependencies));
}

MacLocalTokenDispatcher::MacLocalTokenDispatcher(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)) {}

namespace {

// Wipes the request bytes, which may hold a token, when the call leaves.
struct WipeOnExit {
    // Only a reference, so the bytes must outlive the guard.
    base::Bytes& bytes;
    ~WipeOnExit() { base::secureWipe(bytes); }
};

}  // namespace

asio::awaitable<base::Bytes> MacLocalTokenDispatcher::handle(protocol::MacCoreClientRole role, base::Bytes request) {
    // Declared outside the block so that it survives the wipe; the request bytes are gone before
    // the domain is checked.
    protocol::MacTokenRequest decoded;
    {
        // Being a destructor, the wipe also runs when the role, size or decoding check throws.
        const WipeOnExit wipe{request};
        // 1 and 2.
        if (role != protocol::MacCoreClientRole::ui) {
            protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unauthorized);
        }
        if (request.size() > protocol::MacCoreIdentity::maximumMessageBytes) {
            protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::invalidRequest);
        }
        // 3 and 4.
        decoded = protocol::decodeMacTokenRequest(request);
    }
    if (decoded.domain != kTokenDomain) {
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::invalidRequest);
    }
    // The body holds this reference, so the dispatcher stays alive until the operation is done
    // even if its owner lets go.
    auto self = shared_from_this();
    auto body = [self, operation = std::move(decoded.operation)]() mutable -> asio::awaitable<protocol::MacTokenReply> {
        co_return co_await self->perform(std::move(operation));
    };
    const protocol::MacTokenReply reply = co_await onActor(std::move(body));
    co_return protocol::encodeMacTokenReply(reply);
}

asio::awaitable<protocol::MacTokenReply> MacLocalTokenDispatcher::perform(protocol::MacTokenRequest::Operation operation) {
    // Failures are kept here instead of leaving at once, so that mutating_ is cleared before they
    // are sorted into replies and exceptions.
    std::exception_ptr failure;
    protocol::MacTokenReply reply = protocol::token_reply::Success{};
    if (std::holds_alternative<protocol::token_operation::IsPresent>(operation)) {
        // 5: beside a running mutation.
        try {
            reply = protocol::token_reply::Present{co_await dependencies_.token.isPresent()};
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // 6.
        if (mutating_) {
            protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
        }
        mutating_ = true;
        try {
            if (auto* replace = std::get_if<protocol::token_operation::Replace>(&operation)) {
                co_await dependencies_.replace(std::move(replace->token));
            } else {
                // Whatever is neither IsPresent nor Replace ends here, so a new operation type
                // would remove the token unless it gets a branch of its own.
                co_await dependencies_.remove();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        mutating_ = false;
    }
    // 7.
    if (failure) {
        // An empty code means another kind of exception, which is rethrown unchanged.
        const auto code = platform::codeOf<protocol::ServiceAccountTokenError>(failure);
        if (!code) {
            std::rethrow_exception(failure);
        }
        reply = protocol::token_reply::TokenError{*code};
    }
    co_return reply;
}

namespace {

// The parameters are taken by value because a coroutine keeps them in its own frame; references
// could dangle while the change is suspended.
asio::awaitable<void> removeOn(std::shared_ptr<RealmRuntime> runtime, protocol::ServiceAccountTokenClient client,
                               std::string environment) {
    co_await runtime->changeTokenRemovingPush(client.remove, std::move(environment));
}

asio::awaitable<void> replaceOn(std::shared_ptr<RealmRuntime> runtime, protocol::ServiceAccountTokenClient client,
                                SecretBytes token) {
    co_await runtime->changeTokenRefreshingPush(client.replace, std::move(token));
}

}  // namespace

MacLocalTokenDispatcher::Dependencies tokenDispatcherDependencies(std::shared_ptr<RealmRuntime> runtime,
                                                                  protocol::ServiceAccountTokenClient client,
                                                                  std::string environment) {
    // Each function holds its own copies, and the shared runtime lives at least as long as they
    // do. The environment is copied again for each call, so a later removal still has it.
    return {.token = client,
            .remove = [runtime, client, environment] { return removeOn(runtime, client, environment); },
            .replace = [runtime, client](SecretBytes token) { return replaceOn(runtime, client, std::move(token)); }};
}

}  // namespace velthor::core::runtime
