// Forwarding of one SSH client's request to the core: a task per request on
// the actor, its reply (or failure) handed back to the wire bridge.
#include <limits>

#include "sshagent/ssh_adapter_runtime.hpp"
#include "base/base64.hpp"
#include "schema/json_codec.hpp"

namespace velthor::sshagent {

using namespace std::chrono_literals;
using protocol::MacSSHCoreRequest;
namespace operation = protocol::ssh_operation;

namespace {

constexpr auto forwardTimeout = 905s;
constexpr std::int32_t listKind = 1;
constexpr std::int32_t signKind = 2;

// The body of a sign request as the wire bridge writes it; other members are
// ignored. nullopt for a missing member, a wrong type, bad base64 or flags
// beyond 32 bits.
std::optional<operation::Sign> decodeSign(const SecretBytes& body) {
    schema::Json document;
    try {
        document = schema::parseJsonText(body.view());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    const auto key = document.find("public_key");
    const auto payload = document.find("payload");
    const auto flags = document.find("flags");
    if (key == document.end() || payload == document.end() || flags == document.end() || !key->is_string() ||
        !payload->is_string() || !flags->is_number_unsigned() ||
        flags->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    auto keyBytes = base::decodeBase64(key->get_ref<const std::string&>());
    auto payloadBytes = base::decodeBase64(payload->get_ref<const std::string&>());
    if (!keyBytes || !payloadBytes) return std::nullopt;
    return operation::Sign{.publicKey = std::move(*keyBytes),
                           .payload = std::move(*payloadBytes),
                           .flags = flags->get<std::uint32_t>()};
}

}  // namespace

void SSHAdapterRuntime::accept(std::uint64_t id, std::size_t context, std::int32_t kind, SecretBytes body) {
    if (cancelled_.erase(id) == 1) return;
    std::optional<std::string> setupID;
    if (context != 0) {
        const auto endpoint = endpoints_.find(context);
        if (endpoint == endpoints_.end()) {
            fail(id);
            return;
        }
        setupID = endpoint->second.requestID;
    }
    auto body_ = std::make_shared<SecretBytes>(std::move(body));
    auto work = [this, kind, body_, setupID, id]() -> asio::awaitable<void> {
        co_await forward(kind, std::move(*body_), setupID, id);
    };
    pending_[id] = Pending{context, platform::async::spawn(strand(), std::move(work))};
}

asio::awaitable<void> SSHAdapterRuntime::forward(std::int32_t kind, SecretBytes body,
                                                 std::optional<std::string> setupID, std::uint64_t id) {
    std::optional<Bytes> reply;
    std::optional<MacSSHCoreRequest::Operation> chosen;
    if (kind == signKind) {
        if (auto sign = decodeSign(body)) chosen = std::move(*sign);
    } else if (kind == listKind) {
        chosen = operation::List{};
    }
    body = SecretBytes();
    if (chosen) {
        try {
            Bytes request = MacSSHCoreRequest(std::move(*chosen), std::move(setupID)).encoded();
            Bytes answer = co_await dependencies_.perform(std::move(request), forwardTimeout);
            if (!(co_await platform::async::isCancelled())) reply = std::move(answer);
        } catch (const std::exception&) {
            // Every failure of the call, cancellation included, is a failed request.
        }
    }
    if (reply) {
        static const std::uint8_t none = 0;
        dependencies_.wire.complete(id, 0, reply->empty() ? &none : reply->data(),
                                    static_cast<std::int64_t>(reply->size()));
        base::secureWipe(*reply);
    } else {
        fail(id);
    }
    pending_.erase(id);
}

}  // namespace velthor::sshagent
