#pragma once
// The approval request token: the message in which a requester device asks the
// realm's approvers for vault items or for one SSH signature. It is the
// requester's device credential with one appended block, externally signed by
// the device key and sealed; the block holds, in this order: token_type
// "approval_request", realm, origin, request_id, the operation facts, the
// context facts, reply_key, reply_address, issued_at and expires_at. The
// token's SHA-256 (realmTokenDigest) names the request everywhere else.
//
// Also here: the realm identifier of a root key and the two text forms of
// tokens and identifiers carried in push payloads.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biscuit/term.hpp"
#include "identity/frame.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

// Bounds of a request's values.
inline constexpr Seconds maximumRealmRequestLifetime = 900;
inline constexpr std::size_t maximumRealmRequestAccesses = 8;
inline constexpr std::size_t maximumRealmSSHPublicKeyBytes = 16'384;
inline constexpr std::size_t maximumRealmSSHInputBytes = 262'144;
inline constexpr std::size_t realmRequestIDBytes = 32;
// realmTokenDigest is SHA-256: a request digest has 32 bytes.
inline constexpr std::size_t realmTokenDigestBytes = 32;
inline constexpr std::size_t realmReplyPublicKeyBytes = 65;
// The one field an SSH signing request may name.
inline constexpr std::string_view realmSSHKeyField = "private_key";
// Texts and identifiers carried in push payloads decode to at most this many bytes.
inline constexpr std::size_t maximumRealmPushTokenBytes = 16'384;

// One context text: the RealmContext member, its fact name and its maximum
// length in UTF-8 bytes, in the order the facts are written.
struct RealmContextFactField {
    std::optional<std::string> RealmContext::*member;
    std::string_view fact;
    std::size_t maximumBytes;
};

inline const std::array<RealmContextFactField, 8> realmContextFactFields{{
    {&RealmContext::clientName, "client_name", 64},
    {&RealmContext::description, "description", 384},
    {&RealmContext::destination, "destination", 256},
    {&RealmContext::deviceName, "device_name", 64},
    {&RealmContext::model, "model", 128},
    {&RealmContext::path, "path", 256},
    {&RealmContext::sessionTitle, "session_title", 96},
    {&RealmContext::sshOperation, "ssh_operation", 256},
}};

// access: operation "access", then one access(permission, vault, item) per
// entry in list order. sshSign: operation "ssh_sign", vault, item, field,
// ssh_key, ssh_input, ssh_flags, allow_export.
std::vector<biscuit::Fact> realmOperationFacts(const RealmOperation& operation);

// One text fact per context text that is set, in the order of
// realmContextFactFields.
std::vector<biscuit::Fact> realmContextFacts(const RealmContext& context);

// The block of an approval request, in its written order.
std::vector<biscuit::Fact> approvalRequestFacts(const RealmRequestInput& input);

// The context rules: every text set has 1 to its maximum UTF-8 bytes and no NUL;
// an access request needs description, model and a path starting with "/" and
// carries no destination or SSH operation; an SSH request carries either
// nothing but a device name, or description, model and such a path.
// invalidToken otherwise.
void validateRealmContext(const RealmContext& context, const RealmOperation& operation);

// The input rules shared by minting and verification: the origin is a bare
// "https" origin (host and optional port only), realm and reply address are
// fact texts, 32-byte request id, 65-byte reply key that parses as a P-256
// point (the crypto layer's error otherwise), 0 <= issuedAt, 0 < expiresAt -
// issuedAt <= 900, both below 2^53, the context rules and the operation's
// own limits. invalidToken otherwise.
void validateRealmRequestInput(const RealmRequestInput& input);

// The origin rule alone: "https://" and an authority made of a host and an
// optional port, nothing else (no user, password, path, query or fragment),
// read by the same authority parser as the HTTP client's URLs
// (platform::isHTTPSOrigin), so an accepted origin is one the client can reach.
bool isRealmOrigin(std::string_view origin);

namespace VelthorIdentity {

// Mints an approval request on the requester's device credential: the input
// rules, the credential read at input.issuedAt against input.realm, the
// requester right for the operation, the signer being the device key.
VerifiedRealmRequest createRealmRequest(ByteView credential, const ApproverSigningKey& signer,
                                        const VelthorRootPublicKey& rootPublicKey, const RealmRequestInput& input);

// Checks a received request token against the root key, the expected realm and
// origin, and the clock: issued_at <= now + 60 and now < expires_at; the block
// must hold exactly the facts the builder writes for the values read.
VerifiedRealmRequest verifyRealmRequest(ByteView token, const VelthorRootPublicKey& rootPublicKey,
                                        std::string_view realm, std::string_view origin, Seconds now);

// The realm identifier: the root public key's base58 text itself.
std::string realmID(const VelthorRootPublicKey& rootPublicKey);

// The unpadded base64url text of a token or identifier.
std::string realmTokenString(ByteView bytes);

// The reverse for texts carried in push payloads: decodeBase64URL (its
// invalidBiscuitEncoding passes on), then only the canonical text of at most
// 16384 bytes is accepted (invalidToken otherwise).
Bytes realmPushToken(std::string_view text);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
