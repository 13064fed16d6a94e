/*
 * Turns the agent's list and sign calls into numbered requests and checks the answers. Backend
 * calls Registry::Call, which files a slot under a new id, hands the request out and blocks the
 * connection's thread; Complete, on whichever thread the answer arrives, fills the slot and wakes
 * it. The registry's map decides who wins between completion and cancellation: whoever removes the
 * entry does. Backend then parses the returned bytes and lets through only keys and signatures
 * that pass its checks.
 */
#include "sshagent/bridge/wirebridge.hpp"

#include <condition_variable>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.hpp"
#include "sshagent/wire/signature_check.hpp"
#include "schema/strict_json.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::sshagent::bridge {

using server::fail;

// The one-slot completion queue of one pending request.
struct Registry::Slot {
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop token, so that cancelling the
    // context wakes the waiter.
    std::condition_variable_any ready;
    // Tells a completion apart from a cancellation or a spurious wakeup.
    bool filled = false;
    std::int32_t status = 0;
    SecretBytes data;
};

Registry& Registry::shared() {
    static Registry registry;
    return registry;
}

SecretBytes Registry::Call(const Context& context, RequestKind kind, ByteView payload,
                           const RequestFunction& request, const CancelFunction& cancel) {
    if (context.cancelled()) fail();
    std::uint64_t id = 0;
    const auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(mutex_);
        if (next_ == std::numeric_limits<std::uint64_t>::max()) fail();
        id = ++next_;
        pending_.emplace(id, slot);
    }
    // Runs without mutex_ held, because the function may call Complete for this very id, and
    // Complete locks mutex_. The filled slot is then found by the wait below, which returns at
    // once.
    request(id, kind, payload);
    {
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, context.token(), [&] { return slot->filled; });
        if (slot->filled) {
            // The slot's copy is wiped when the slot goes.
            if (slot->status != 0 || context.cancelled()) fail();
            return std::move(slot->data);
        }
    }
    bool abandoned = false;
    {
        std::lock_guard lock(mutex_);
        // Complete removes the entry under the same mutex, so just one side finds it. If erase
        // returns 0, a completion got there first and the adapter must not hear of a cancellation.
        abandoned = pending_.erase(id) == 1;
    }
    if (abandoned) cancel(id);
    // A completion that came meanwhile is wiped with the slot.
    fail();
}

bool Registry::Complete(std::uint64_t id, std::int32_t status, ByteView bytes) {
    // Leaves the request pending; VelthorWireComplete checks the size beforehand and fails the
    // request itself.
    if (bytes.size() > completionLimit) return false;
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    const std::shared_ptr<Slot> slot = std::move(found->second);
    pending_.erase(found);
    {
        // Lock order is mutex_ first, then the slot's mutex. Call releases the slot's mutex before
        // it takes mutex_ again, so the two cannot deadlock.
        std::lock_guard slotLock(slot->mutex);
        slot->filled = true;
        slot->status = status;
        slot->data = SecretBytes(bytes);
    }
    slot->ready.notify_all();
    return true;
}

namespace {

namespace strictjson = schema::strictjson;

struct ListEntry {
    SecretBytes blob;
    std::string format;
    std::string comment;
    static constexpr auto jsonMembers() {
        return std::make_tuple(strictjson::member("blob", &ListEntry::blob),
                               strictjson::member("format", &ListEntry::format),
                               strictjson::member("comment", &ListEntry::comment));
    }
};

std::vector<ListEntry> decodeList(std::string_view text) {
    std::vector<ListEntry> entries;
    try {
        strictjson::Check(text, completionLimit);
        strictjson::Reader reader(text);
        // Decoding errors are turned into the agent's own error, the one failure type that
        // Backend's callers expect.
        strictjson::readValue(reader, entries, false, 0);
    } catch (const crypto::CoreCryptoError&) {
        fail();
    }
    return entries;
}

}  // namespace

std::vector<server::Key> Backend::List(const Context& context) {
    const SecretBytes completion = registry_.Call(context, RequestKind::list, {}, request_, cancel_);
    const std::vector<ListEntry> entries = decodeList(completion.view());
    // Exactly 1000 entries still pass; the check comes before memory is reserved for the keys.
    if (entries.size() > maximumIdentities) fail();
    std::vector<server::Key> keys;
    keys.reserve(entries.size());
    for (const ListEntry& entry : entries) {
        const auto key = wire::parsePublicKey(entry.blob);
        // The type is read from the blob itself and must match the stated format, so a blob cannot
        // be listed under another key type.
        if (!key || key->typeName() != entry.format || entry.comment.size() > commentLimit) fail();
        keys.push_back(server::Key{entry.format, Bytes(entry.blob.begin(), entry.blob.end()), entry.comment});
    }
    return keys;
}

// Flags must match exactly and are not tested bit by bit: ssh-rsa with 6 (2 and 4 together) or
// with 0 gives an empty result, as does ssh-ed25519 with 2.
std::string_view requiredSignatureFormat(std::string_view keyType, std::uint32_t flags) noexcept {
    constexpr std::uint32_t rsaSha256 = 2;
    constexpr std::uint32_t rsaSha512 = 4;
    if (keyType == "ssh-rsa" && flags == rsaSha256) return "rsa-sha2-256";
    if (keyType == "ssh-rsa" && flags == rsaSha512) return "rsa-sha2-512";
    if (keyType == "ssh-ed25519" && flags == 0) return "ssh-ed25519";
    return {};
}

SecretBytes signRequestText(ByteView keyBlob, ByteView data, std::uint32_t flags) {
    std::string publicKey = base::encodeBase64(keyBlob);
    std::string payload = base::encodeBase64(data);
    // Base64 text has no quotes or backslashes, so it needs no JSON escaping. A key blob of the
    // byte 1 and data of the byte 2 with flags 2 give
    // {"public_key":"AQ==","payload":"Ag==","flags":2}.
    std::string text = R"({"public_key":")" + publicKey + R"(","payload":")" + payload +
                       R"(","flags":)" + std::to_string(flags) + "}";
    SecretBytes result(text);
    base::secureWipe(publicKey);
    base::secureWipe(payload);
    base::secureWipe(text);
    return result;
}

server::Signature Backend::Sign(const Context& context, std::string_view format, ByteView keyBlob, ByteView data,
                               std::uint32_t flags) {
    if (data.size() > payloadLimit) fail();
    const std::string_view required = requiredSignatureFormat(format, flags);
    if (required.empty()) fail();
    SecretBytes completion;
    {
        // The inner scope drops the request text as soon as the answer is there, before the
        // signature is parsed.
        const SecretBytes text = signRequestText(keyBlob, data, flags);
        completion = registry_.Call(context, RequestKind::sign, text, request_, cancel_);
    }
    auto signature = wire::parseSignatureBlob(completion);
    if (!signature) fail();
    const auto key = wire::parsePublicKey(keyBlob);
    // Verification uses the algorithm named in the signature, so that name must also be the
    // required one: with flags 2, a valid rsa-sha2-512 signature is still refused.
    if (!key || !wire::verifyWithAlgorithm(*key, data, signature->algorithm, signature->signature) ||
        signature->algorithm != required)
        fail();
    return server::Signature{std::move(signature->algorithm), std::move(signature->signature),
                            std::move(signature->rest)};
}

}  // namespace velthor::sshagent::bridge
