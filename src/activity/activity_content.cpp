/*
 * Turns an activity content into JSON and back, and makes and checks the tag that protects the
 * local form. Writing picks the form from the content itself. Reading takes the packet path when a
 * packet is present and otherwise recomputes the tag before it returns a summary. Both directions
 * build the tag from the same canonical text and find the key in the same way, so a tag verifies
 * only where reader and writer hold the same key. The reader turns failures into a reduced or
 * empty content, with one exception: a value that is not a JSON object throws.
 */
#include "activity/activity_content.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include "base/base64.hpp"
#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/notification_policy.hpp"
#include "schema/json_codec.hpp"

namespace velthor::activity {

namespace {

using schema::Json;

// Limits the base64url text, not the decoded bytes: 4096 characters carry 3072 bytes.
constexpr std::size_t kMaximumPacketBytes = 4096;
constexpr std::size_t kTagLength = 43;  // 32 bytes in unpadded base64url

[[noreturn]] void fail(RealmActivityContentError error) { throw RealmActivityContentFailure(error); }

// A key in the coding wins and is cloned, so the caller owns its copy while the shared one stays
// intact. Otherwise the provisioned key is requested, and whatever that throws is logged here and
// replaced by missingAuthenticationKey. The reader relies on this log line and does not write a
// second one.
base::SecretBytes resolveAuthenticationKey(const ActivityCoding& coding) {
    if (coding.authenticationKey) {
        return coding.authenticationKey->clone();
    }
    try {
        base::Bytes provisioned = realm_presentation::RealmNotificationPreview::requireActivityAuthenticationKey();
        return base::SecretBytes::adopt(provisioned);
    } catch (...) {
        logFailure("authentication-key", std::current_exception());
        fail(RealmActivityContentError::missingAuthenticationKey);
    }
}

// Used by both writer and reader. A change to the canonical text makes tags written earlier fail
// to verify.
base::Bytes localTag(const base::SecretBytes& key, bool broker, std::int64_t pending,
                     const RealmActivitySummary& summary) {
    const std::string canonical = canonicalLocalState(broker, pending, summary);
    const auto mac = crypto::hmacSha256(key.span(), base::asBytes(canonical));
    return base::Bytes(mac.begin(), mac.end());
}

// A packet rules the local form out. Without one, a positive count or a summary is enough to
// require it, so a count of 0 with a summary counts too.
bool needsLocalForm(const RealmActivityContent& content) {
    return !content.packet && (content.pendingCount > 0 || content.summary);
}

// The integer code of a typed failure this Part's log names; 0 for others.
std::int64_t failureCode(const std::exception_ptr& failure) {
    // Enumerators are logged by their position, so reordering an enum changes the logged codes.
    // The first enumerator gives 0, the same as an unknown failure; the type in the log line tells
    // them apart.
    if (const auto code = platform::codeOf<RealmActivityContentFailure>(failure)) {
        return static_cast<std::int64_t>(*code);
    }
    if (const auto code = platform::codeOf<identity::RealmProtocolError>(failure)) {
        return static_cast<std::int64_t>(*code);
    }
    if (const auto kind = platform::codeOf<schema::JsonDecodingError>(failure)) {
        return static_cast<std::int64_t>(*kind);
    }
    if (const auto code = platform::codeOf<std::system_error>(failure)) {
        return code->value();
    }
    return 0;
}

std::string failureType(const std::exception_ptr& failure) {
    // Dereferencing inside typeid yields the dynamic type, so a derived exception is named as
    // itself. A thrown value that is not a std::exception, such as an int, gives "unknown".
    const auto* error = platform::failureAs<std::exception>(failure);
    return error ? platform::typeName(typeid(*error)) : "unknown";
}

RealmActivityContent decodeLocal(const schema::JsonReader& in, const Json& value, std::optional<std::int64_t> pending,
                                 const ActivityCoding& coding) {
    const bool hasSummary = value.contains("summary");
    const bool hasTag = value.contains("tag");
    // {"pending":0} or {} is the plain empty form and returns without a key or a log line. A
    // summary or tag beside such a count is a failure instead.
    if (!pending || *pending < 1) {
        if (!hasSummary && !hasTag) {
            return RealmActivityContent::empty();
        }
        fail(RealmActivityContentError::invalidLocalAuthentication);
    }
    const auto tagIt = value.find("tag");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (tagIt == value.end() || !tagIt->is_string() || tagIt->get_ref<const std::string&>().size() != kTagLength) {
        fail(RealmActivityContentError::invalidLocalAuthentication);
    }
    const base::Bytes tag = identity::VelthorIdentity::realmPushToken(tagIt->get_ref<const std::string&>());
    const auto summary = in.read<RealmActivitySummary>("summary");
    // The writer omits the flag when it is false, so absence has to read as false to reproduce the
    // tagged text.
    const bool broker = in.readOptional<bool>("broker").value_or(false);
    const base::SecretBytes key = resolveAuthenticationKey(coding);
    // The tag is computed over the parsed values encoded again, so the key order and spacing of
    // the received JSON do not matter.
    const base::Bytes expected = localTag(key, broker, *pending, summary);
    // A constant-time comparison does not reveal through its duration how many leading bytes
    // matched.
    if (!base::constantTimeEqual(tag, expected)) {
        fail(RealmActivityContentError::invalidLocalAuthentication);
    }
    return RealmActivityContent{std::nullopt, *pending, summary, broker};
}

}  // namespace

const char* errorText(RealmActivityContentError error) noexcept {
    switch (error) {
        case RealmActivityContentError::invalidLocalAuthentication: return "invalid local authentication";
        case RealmActivityContentError::missingAuthenticationKey: return "missing authentication key";
        case RealmActivityContentError::missingSummary: return "missing summary";
    }
    // Reached only for a value outside the enumerators.
    return "activity content error";
}

const platform::Logger& activityLogger() {
    static const platform::Logger logger("activity", "me.qlx.velthor");
    return logger;
}

// The exception's own message is left out on purpose of the line's format: only stage, type and
// code are written, so request text carried in a message stays out of the log.
void logFailure(std::string_view stage, const std::exception_ptr& failure) {
    const std::string type = failureType(failure);
    activityLogger().error("stage=" + std::string(stage) + " type=" + type + " domain=" + type +
                           " code=" + std::to_string(failureCode(failure)));
}

schema::RealmPresentationRequest presentationRequest(const identity::VerifiedRealmRequest& verified) {
    schema::RealmPresentationRequest request;
    // Each accessor gives null for an operation of another kind. If both are null, the operation
    // text keeps its default.
    if (const auto* access = verified.operation().asAccess()) {
        for (const auto& entry : access->accesses) {
            schema::RealmPresentationAccess shown;
            shown.access = entry;
            request.access.push_back(std::move(shown));
        }
        request.operation = "access";
    } else if (const auto* ssh = verified.operation().asSSHSign()) {
        request.allowExport = ssh->allowExport;
        request.scope = ssh->scope;
        request.operation = "ssh_sign";
    }
    request.context = verified.context();
    request.digest = verified.digest;
    request.expiresAt = verified.expiresAt();
    request.realm = verified.input.realm;
    request.requestID = verified.input.requestID;
    request.requester = base::encodeBase64URL(verified.authority.devicePublicKey);
    return request;
}

RealmActivityPacketOpener RealmActivityPacketOpener::standard() {
    return RealmActivityPacketOpener{
        [](const base::Bytes& packet) { return realm_presentation::RealmNotificationPreview::openRequest(packet); }};
}

RealmActivitySummary RealmActivityPacketOpener::open(std::string_view packet) const {
    // Runs before decoding, so an oversized text is never decoded. 4096 characters pass and 4097
    // fail.
    if (packet.size() > kMaximumPacketBytes) {
        const identity::RealmProtocolError oversize(identity::RealmProtocolErrorCode::invalidToken);
        logFailure("oversize", std::make_exception_ptr(oversize));
        throw oversize;
    }
    base::Bytes bytes;
    try {
        bytes = identity::VelthorIdentity::realmPushToken(packet);
    } catch (...) {
        logFailure("base64", std::current_exception());
        throw;
    }
    // The optional lets the request be built inside the try and used after it, so failures of the
    // later summary step are not logged as "verify".
    std::optional<identity::VerifiedRealmRequest> verified;
    try {
        verified.emplace(verify(bytes));
    } catch (...) {
        logFailure("verify", std::current_exception());
        throw;
    }
    return RealmActivitySummary::make(presentationRequest(*verified), false);
}

RealmActivityContent RealmActivityContent::fromPendingRequests(
    const std::vector<schema::RealmPresentationRequest>& requests) {
    // Guards front(), which is undefined on an empty vector. The caller's order decides which
    // request is shown.
    if (requests.empty()) {
        return empty();
    }
    return RealmActivityContent{std::nullopt, static_cast<std::int64_t>(requests.size()),
                                RealmActivitySummary::make(requests.front(), true), false};
}

// Makes the same checks in the same order as encodeActivityContent: a content lacking both summary
// and key reports missingSummary. The key is resolved only to prove that it can be had.
void RealmActivityContent::validateLocalForm(const ActivityCoding& coding) const {
    if (!needsLocalForm(*this)) {
        return;
    }
    if (!summary) {
        fail(RealmActivityContentError::missingSummary);
    }
    (void)resolveAuthenticationKey(coding);
}

// Covers the four fields that operator== compares, with fixed constants for absent ones, so equal
// contents hash equally. A new field must be added here only if it takes part in equality.
std::size_t hashValue(const RealmActivityContent& content) noexcept {
    std::size_t seed = content.packet ? std::hash<std::string>{}(*content.packet) : 0x2545F491;
    seed ^= std::hash<std::int64_t>{}(content.pendingCount) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= (content.summary ? hashValue(*content.summary) : 0x68E31DA4) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
            (seed >> 2);
    return seed ^ (content.retainsBrokerCount ? 0x1B873593 : 0);
}

std::string canonicalLocalState(bool broker, std::int64_t pending, const RealmActivitySummary& summary) {
    // nlohmann's objects keep their keys in std::map order (byte order), dump()
    // without indentation is compact, leaves "/" unescaped and writes
    // non-ASCII as UTF-8.
    Json state = Json::object();
    // Written even when false, unlike in the encoded content.
    state["broker"] = broker;
    state["pending"] = pending;
    state["summary"] = schema::encodeJson(summary);
    // dump() throws on a string that is not valid UTF-8, so writing such a summary fails here.
    return state.dump();
}

Json encodeActivityContent(const RealmActivityContent& content, const ActivityCoding& coding) {
    Json out = Json::object();
    if (content.packet) {
        out["packet"] = *content.packet;
    }
    out["pending"] = content.pendingCount;
    // With a packet the summary and broker flag are dropped; the reader derives the summary from
    // the packet.
    if (!needsLocalForm(content)) {
        return out;
    }
    if (!content.summary) {
        fail(RealmActivityContentError::missingSummary);
    }
    const base::SecretBytes key = resolveAuthenticationKey(coding);
    const base::Bytes tag = localTag(key, content.retainsBrokerCount, content.pendingCount, *content.summary);
    out["summary"] = schema::encodeJson(*content.summary);
    out["tag"] = base::encodeBase64URL(tag);
    if (content.retainsBrokerCount) {
        out["broker"] = true;
    }
    return out;
}

RealmActivityContent decodeActivityContent(const Json& value, const ActivityCoding& coding) {
    if (!value.is_object()) {
        throw schema::JsonDecodingError(schema::JsonDecodingError::Kind::typeMismatch, "",
                                        "an activity content is a JSON object");
    }
    std::optional<std::int64_t> pending;
    // An explicit null counts as absent.
    if (const auto it = value.find("pending"); it != value.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            logFailure("pending", std::make_exception_ptr(schema::JsonDecodingError(
                                      schema::JsonDecodingError::Kind::typeMismatch, "pending", "not an integer")));
            return RealmActivityContent::empty();
        }
        pending = it->get<std::int64_t>();
    }
    const auto packetIt = value.find("packet");
    // A packet takes precedence: any summary or tag beside it is ignored.
    if (packetIt != value.end() && !packetIt->is_null()) {
        if (!packetIt->is_string()) {
            logFailure("packet", std::make_exception_ptr(schema::JsonDecodingError(
                                     schema::JsonDecodingError::Kind::typeMismatch, "packet", "not text")));
            return RealmActivityContent::empty();
        }
        const std::string& packet = packetIt->get_ref<const std::string&>();
        const RealmActivityPacketOpener opener = coding.opener.value_or(RealmActivityPacketOpener::standard());
        // The packet itself stands for one pending request, so an absent, zero or negative count
        // becomes 1, while 7 stays 7.
        const std::int64_t count = pending && *pending >= 2 ? *pending : 1;
        try {
            return RealmActivityContent{packet, count, opener.open(packet), false};
        } catch (...) {
            // Only an oversized text is dropped. After other failures the packet and count are
            // kept, so hasUnopenedPacket() holds. The opener has logged size, decoding and
            // verification failures itself.
            if (packet.size() > kMaximumPacketBytes) {
                return RealmActivityContent::empty();
            }
            return RealmActivityContent{packet, count, std::nullopt, false};
        }
    }
    try {
        const schema::JsonReader in(value);
        return decodeLocal(in, value, pending, coding);
    } catch (const RealmActivityContentFailure& failure) {
        // A missing key was already logged as "authentication-key"; logging again would give two
        // lines for one cause.
        if (failure.code() != RealmActivityContentError::missingAuthenticationKey) {
            logFailure("local-authentication", std::current_exception());
        }
        return RealmActivityContent::empty();
    } catch (...) {
        logFailure("local-authentication", std::current_exception());
        return RealmActivityContent::empty();
    }
}

}  // namespace velthor::activity
