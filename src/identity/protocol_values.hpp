#pragma once
// The plain values of the realm token protocol: roles and rights of a
// credential, what a request asks for, what requesters and approvers put into
// tokens, what verification hands back, the reply key and envelope, the push
// presentation and the record of a verified cancellation. All are values:
// copied (or moved) on assignment, no shared state, safe to pass between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/p256.hpp"
#include "identity/keys.hpp"
#include "base/secret_bytes.hpp"
#include "schema/access.hpp"
#include "schema/raw_value.hpp"
#include "schema/scope.hpp"

namespace velthor::identity {

using schema::RealmAccess;
using schema::RealmContext;
using schema::RealmPermission;
using schema::RealmResolvedAccess;
using schema::RealmScope;

// Whole seconds since 1970-01-01 00:00 UTC.
using Seconds = std::int64_t;

// A role that a credential grants.
enum class RealmRole { requester, approver, admin };

// How an approver decided.
enum class RealmOutcome { approved, denied, error };

// What the result bytes of a response hold.
enum class RealmResultKind { items, none, sshKey, sshSignature };

// How the relay broker presents a push to an approver device.
enum class RealmPushPresentation { alert, sound };

}  // namespace velthor::identity

// Raw texts (fact values and JSON) of the enumerations above; rawValue and
// fromRawValue of schema/raw_value.hpp convert, and the schema JSON codec writes
// the first three as their raw text.
namespace velthor::schema {

template <>
struct EnumTraits<identity::RealmRole> {
    static constexpr std::string_view typeName = "RealmRole";
    static constexpr std::array<std::pair<identity::RealmRole, std::string_view>, 3> cases{{
        {identity::RealmRole::requester, "requester"},
        {identity::RealmRole::approver, "approver"},
        {identity::RealmRole::admin, "admin"},
    }};
};

template <>
struct EnumTraits<identity::RealmOutcome> {
    static constexpr std::string_view typeName = "RealmOutcome";
    static constexpr std::array<std::pair<identity::RealmOutcome, std::string_view>, 3> cases{{
        {identity::RealmOutcome::approved, "approved"},
        {identity::RealmOutcome::denied, "denied"},
        {identity::RealmOutcome::error, "error"},
    }};
};

template <>
struct EnumTraits<identity::RealmResultKind> {
    static constexpr std::string_view typeName = "RealmResultKind";
    static constexpr std::array<std::pair<identity::RealmResultKind, std::string_view>, 4> cases{{
        {identity::RealmResultKind::items, "items"},
        {identity::RealmResultKind::none, "none"},
        {identity::RealmResultKind::sshKey, "ssh_key"},
        {identity::RealmResultKind::sshSignature, "ssh_signature"},
    }};
};

// The push presentation is only ever converted to and from its raw texts;
// nothing writes it as JSON.
template <>
struct EnumTraits<identity::RealmPushPresentation> {
    static constexpr std::string_view typeName = "RealmPushPresentation";
    static constexpr std::array<std::pair<identity::RealmPushPresentation, std::string_view>, 2> cases{{
        {identity::RealmPushPresentation::alert, "alert"},
        {identity::RealmPushPresentation::sound, "sound"},
    }};
};

}  // namespace velthor::schema

namespace velthor::identity {

using schema::fromRawValue;
using schema::rawValue;

// What a request asks for: vault items to read or write, or one SSH signature.
class RealmOperation {
public:
    struct Access {
        std::vector<RealmAccess> accesses;  // in the order asked
        bool operator==(const Access&) const = default;
    };
    struct SSHSign {
        RealmScope scope;  // the vault, item and field holding the SSH key
        Bytes publicKey;   // SSH public key blob of the signing key
        Bytes input;       // the data to be signed
        std::int64_t flags = 0;
        bool allowExport = false;
        bool operator==(const SSHSign&) const = default;
    };

    static RealmOperation access(std::vector<RealmAccess> accesses);
    static RealmOperation sshSign(RealmScope scope, Bytes publicKey, Bytes input, std::int64_t flags, bool allowExport);

    // Null when the operation is of the other case.
    const Access* asAccess() const noexcept { return std::get_if<Access>(&value_); }
    const SSHSign* asSSHSign() const noexcept { return std::get_if<SSHSign>(&value_); }

    // "access" or "ssh_sign", the texts of the request's operation fact.
    std::string_view kind() const noexcept;
    // True only for an access list holding at least one write.
    bool containsWriteAccess() const noexcept;
    // The scope of an SSH signing; absent for an access.
    std::optional<RealmScope> sshScope() const;

    bool operator==(const RealmOperation&) const = default;

private:
    explicit RealmOperation(std::variant<Access, SSHSign> value) : value_(std::move(value)) {}
    std::variant<Access, SSHSign> value_;
};

// One right a credential grants: "read", "write" or "ssh_sign" on a scope whose
// parts may each be "*".
struct RealmRight {
    std::string operation;
    RealmScope scope;

    RealmRight(std::string operation, RealmScope scope) : operation(std::move(operation)), scope(std::move(scope)) {}
    bool operator==(const RealmRight&) const = default;
};

// A checked credential as the frame reader returns it.
struct RealmCredential {
    std::string realm;            // the root public key's base58 text
    Bytes devicePublicKey;        // 33-byte compressed P-256 signing key
    std::vector<RealmRole> roles; // 1 to 3, in fact order
    Seconds issuedAt = 0;
    std::vector<RealmRight> scopes;  // rights in fact order; none for routing

    bool operator==(const RealmCredential&) const = default;
};

// What a requester puts into an approval request.
struct RealmRequestInput {
    std::string realm;
    std::string origin;
    Bytes requestID;
    RealmOperation operation;
    RealmContext context;
    Bytes replyPublicKey;  // 65-byte X9.63 key-agreement public key
    std::string replyAddress;
    Seconds issuedAt = 0;
    Seconds expiresAt = 0;

    RealmRequestInput(std::string realm, std::string origin, Bytes requestID, RealmOperation operation,
                      RealmContext context, Bytes replyPublicKey, std::string replyAddress, Seconds issuedAt,
                      Seconds expiresAt)
        : realm(std::move(realm)),
          origin(std::move(origin)),
          requestID(std::move(requestID)),
          operation(std::move(operation)),
          context(std::move(context)),
          replyPublicKey(std::move(replyPublicKey)),
          replyAddress(std::move(replyAddress)),
          issuedAt(issuedAt),
          expiresAt(expiresAt) {}

    bool operator==(const RealmRequestInput&) const = default;
};

// An approval request whose token was minted or checked. Only the request
// creator, the request verifier and the publication openers build one.
struct VerifiedRealmRequest {
    RealmRequestInput input;
    Bytes token;                // the token's exact serialized bytes
    RealmCredential authority;  // the requester's device credential
    Bytes digest;               // realmTokenDigest(token), 32 bytes

    const RealmOperation& operation() const noexcept { return input.operation; }
    const RealmContext& context() const noexcept { return input.context; }
    const Bytes& replyPublicKey() const noexcept { return input.replyPublicKey; }
    const std::string& replyAddress() const noexcept { return input.replyAddress; }
    Seconds issuedAt() const noexcept { return input.issuedAt; }
    Seconds expiresAt() const noexcept { return input.expiresAt; }

    bool operator==(const VerifiedRealmRequest&) const = default;
};

// A checked record that an approver finished (completed, decided or cancelled)
// one request.
class RealmCancellation {
public:
    RealmCancellation(Bytes requestID, Bytes requestDigest, Seconds expiresAt, RealmCredential authority)
        : requestID_(std::move(requestID)),
          requestDigest_(std::move(requestDigest)),
          expiresAt_(expiresAt),
          authority_(std::move(authority)) {}

    const Bytes& requestID() const noexcept { return requestID_; }
    const Bytes& requestDigest() const noexcept { return requestDigest_; }
    Seconds expiresAt() const noexcept { return expiresAt_; }
    const RealmCredential& authority() const noexcept { return authority_; }

    // True when the record is about `request` (same id, digest and expiry) and
    // its approver holds the approver role and rights for the request's
    // operation. The rights are looked at only when the first three match.
    bool matches(const VerifiedRealmRequest& request) const;

private:
    Bytes requestID_;
    Bytes requestDigest_;
    Seconds expiresAt_;
    RealmCredential authority_;
};

// What an approver puts into an approval response. The result may hold item
// values or an SSH private key, so it lives in wiping storage; the type is
// move-only for that reason.
struct RealmResponseInput {
    VerifiedRealmRequest request;
    Seconds decidedAt = 0;
    RealmOutcome outcome = RealmOutcome::error;
    std::optional<std::vector<RealmResolvedAccess>> resolved;
    std::optional<RealmScope> resolvedScope;
    RealmResultKind resultKind = RealmResultKind::none;
    base::SecretBytes result;  // empty when there is none
    std::optional<Seconds> reuseUntil;
    std::optional<Bytes> cleanupProof;  // the approver's own realm_completion token

    RealmResponseInput(VerifiedRealmRequest request, Seconds decidedAt, RealmOutcome outcome,
                       std::optional<std::vector<RealmResolvedAccess>> resolved,
                       std::optional<RealmScope> resolvedScope, RealmResultKind resultKind,
                       base::SecretBytes result, std::optional<Seconds> reuseUntil,
                       std::optional<Bytes> cleanupProof)
        : request(std::move(request)),
          decidedAt(decidedAt),
          outcome(outcome),
          resolved(std::move(resolved)),
          resolvedScope(std::move(resolvedScope)),
          resultKind(resultKind),
          result(std::move(result)),
          reuseUntil(reuseUntil),
          cleanupProof(std::move(cleanupProof)) {}
};

// A checked approval response; no equality.
struct VerifiedRealmResponse {
    RealmCredential authority;  // the approver's device credential
    Seconds decidedAt = 0;
    RealmOutcome outcome = RealmOutcome::error;
    std::optional<std::vector<RealmResolvedAccess>> resolved;
    std::optional<RealmScope> resolvedScope;
    RealmResultKind resultKind = RealmResultKind::none;
    base::SecretBytes result;
    std::optional<Seconds> reuseUntil;
    Seconds expiresAt = 0;  // the request's expiry
    std::optional<Bytes> cleanupProof;  // present only when it passed its check
    RealmCancellation completion;       // made from the request and the authority
};

// A sealed reply as received: the whole envelope and the request id read from
// its clear header. Framing: the byte 3, the 32-byte request id, the 65-byte
// encapsulated key, the ciphertext and its 16-byte tag.
class RealmReplyEnvelope {
public:
    static constexpr std::size_t minimumBytes = 115;
    static constexpr std::size_t maximumBytes = 2'097'266;

    // Checks the framing (size and first byte); invalidToken otherwise.
    explicit RealmReplyEnvelope(Bytes bytes);

    const Bytes& bytes() const noexcept { return bytes_; }
    const Bytes& requestID() const noexcept { return requestID_; }

private:
    Bytes bytes_;
    Bytes requestID_;
};

// The requester's one-time P-256 key-agreement key for one request. The private
// half is never readable from outside and never written anywhere.
class RealmReplyKey {
public:
    // A fresh random key.
    RealmReplyKey();

    // The 65-byte X9.63 form of the public half: what the request's reply_key
    // fact carries.
    Bytes publicKey() const;

    // Opens an envelope sealed to this key for `request` and returns the response
    // token bytes (which carry the result, so they stay in wiping storage);
    // defined with the reply envelope's sealing and opening.
    base::SecretBytes open(const RealmReplyEnvelope& envelope, const VerifiedRealmRequest& request) const;

private:
    crypto::P256PrivateKey key_;
};

}  // namespace velthor::identity
