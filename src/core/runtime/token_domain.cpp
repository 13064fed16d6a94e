#include "core/runtime/token_domain.hpp"

#include "core/runtime/realm_runtime.hpp"

#include "base/base64.hpp"
#include "identity/secret_json.hpp"
#include "schema/json_codec.hpp"

namespace velthor::runtime {

using schema::Json;
using schema::JsonReader;
using Kind = schema::JsonDecodingError::Kind;

namespace {

constexpr std::string_view kTokenDomain = "token";

void writeTokenError(Json& out, ServiceAccountTokenErrorCode code) {
    out = Json::object();
    out[rawName(code)] = Json::object();
}

ServiceAccountTokenErrorCode readTokenError(const JsonReader& in) {
    const std::string key = in.caseKey({"invalidToken", "missingToken", "storageUnavailable"});
    (void)in.caseObject(key);
    if (key == "invalidToken") {
        return ServiceAccountTokenErrorCode::invalidToken;
    }
    return key == "missingToken" ? ServiceAccountTokenErrorCode::missingToken
                                 : ServiceAccountTokenErrorCode::storageUnavailable;
}

}  // namespace

namespace token_operation {

void toJson(Json& out, const Replace& value) {
    out = Json::object();
    std::string text = base::encodeBase64(value.token.span());
    out["_0"] = std::move(text);  // the tree's strings are wiped by its owner
}

void fromJson(const JsonReader& in, Replace& out) {
    const JsonReader token = in.field("_0");
    if (!base::decodeBase64(token.string(), out.token)) {
        token.fail(Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    }
}

}  // namespace token_operation

namespace token_reply {

void toJson(Json& out, const Present& value) {
    out = Json::object();
    schema::writeField(out, "_0", value.present);
}

void fromJson(const JsonReader& in, Present& out) { out.present = in.read<bool>("_0"); }

void toJson(Json& out, const TokenError& value) {
    out = Json::object();
    writeTokenError(out["_0"], value.error);
}

void fromJson(const JsonReader& in, TokenError& out) { out.error = readTokenError(in.field("_0")); }

}  // namespace token_reply

void toJson(Json& out, const MacTokenRequest& value) {
    out = Json::object();
    schema::writeField(out, "domain", value.domain);
    schema::writeField(out, "operation", value.operation);
}

void fromJson(const JsonReader& in, MacTokenRequest& out) {
    out.domain = in.read<std::string>("domain");
    out.operation = in.read<MacTokenRequest::Operation>("operation");
}

SecretBytes encodeMacTokenRequest(const MacTokenRequest& request) {
    return identity::encodeSecretJson(request);
}

MacTokenRequest decodeMacTokenRequest(base::ByteView bytes) {
    return identity::decodeSecretJson<MacTokenRequest>(base::asText(bytes));
}

base::Bytes encodeMacTokenReply(const MacTokenReply& reply) {
    const std::string text = schema::encodeJsonText(reply);
    return base::Bytes(text.begin(), text.end());
}

MacTokenReply decodeMacTokenReply(base::ByteView bytes) {
    return schema::decodeJsonText<MacTokenReply>(base::asText(bytes));
}

std::string encodeServiceAccountTokenError(ServiceAccountTokenErrorCode code) {
    Json out;
    writeTokenError(out, code);
    return out.dump();
}

ServiceAccountTokenErrorCode decodeServiceAccountTokenError(std::string_view json) {
    const Json document = schema::parseJsonText(json);
    return readTokenError(JsonReader(document));
}

std::shared_ptr<MacLocalTokenDispatcher> MacLocalTokenDispatcher::make(const asio::any_io_executor& executor,
                                                                       Dependencies dependencies) {
    return std::make_shared<MacLocalTokenDispatcher>(executor, std::move(dependencies));
}

MacLocalTokenDispatcher::MacLocalTokenDispatcher(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)) {}

namespace {

// Wipes the request bytes, which may hold a token, when the call leaves.
struct WipeOnExit {
    base::Bytes& bytes;
    ~WipeOnExit() { base::secureWipe(bytes); }
};

}  // namespace

asio::awaitable<base::Bytes> MacLocalTokenDispatcher::handle(ipc::MacCoreClientRole role, base::Bytes request) {
    MacTokenRequest decoded;
    {
        const WipeOnExit wipe{request};
        // 1 and 2.
        if (role != ipc::MacCoreClientRole::ui) {
            ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::unauthorized);
        }
        if (request.size() > ipc::MacCoreIdentity::maximumMessageBytes) {
            ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::invalidRequest);
        }
        // 3 and 4.
        decoded = decodeMacTokenRequest(request);
    }
    if (decoded.domain != kTokenDomain) {
        ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::invalidRequest);
    }
    auto self = shared_from_this();
    auto body = [self, operation = std::move(decoded.operation)]() mutable -> asio::awaitable<MacTokenReply> {
        co_return co_await self->perform(std::move(operation));
    };
    const MacTokenReply reply = co_await onActor(std::move(body));
    co_return encodeMacTokenReply(reply);
}

asio::awaitable<MacTokenReply> MacLocalTokenDispatcher::perform(MacTokenRequest::Operation operation) {
    std::exception_ptr failure;
    MacTokenReply reply = token_reply::Success{};
    if (std::holds_alternative<token_operation::IsPresent>(operation)) {
        // 5: beside a running mutation.
        try {
            reply = token_reply::Present{co_await dependencies_.token.isPresent()};
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // 6.
        if (mutating_) {
            ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::unavailable);
        }
        mutating_ = true;
        try {
            if (auto* replace = std::get_if<token_operation::Replace>(&operation)) {
                co_await dependencies_.replace(std::move(replace->token));
            } else {
                co_await dependencies_.remove();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        mutating_ = false;
    }
    // 7.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ServiceAccountTokenError& error) {
            reply = token_reply::TokenError{error.code()};
        }
    }
    co_return reply;
}

namespace {

asio::awaitable<void> removeOn(std::shared_ptr<RealmRuntime> runtime, ServiceAccountTokenClient client,
                               std::string environment) {
    co_await runtime->changeTokenRemovingPush(client.remove, std::move(environment));
}

asio::awaitable<void> replaceOn(std::shared_ptr<RealmRuntime> runtime, ServiceAccountTokenClient client,
                                SecretBytes token) {
    co_await runtime->changeTokenRefreshingPush(client.replace, std::move(token));
}

}  // namespace

MacLocalTokenDispatcher::Dependencies tokenDispatcherDependencies(std::shared_ptr<RealmRuntime> runtime,
                                                                  ServiceAccountTokenClient client,
                                                                  std::string environment) {
    return {.token = client,
            .remove = [runtime, client, environment] { return removeOn(runtime, client, environment); },
            .replace = [runtime, client](SecretBytes token) { return replaceOn(runtime, client, std::move(token)); }};
}

}  // namespace velthor::runtime
