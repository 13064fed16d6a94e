#pragma once
// The reply envelope: one approval response sealed to the one-time reply key
// that its request named, bound to the request by its digest.
//
//   offset 0    1 byte   the value 3
//   offset 1    32       the request id (clear, for routing)
//   offset 33   65       the HPKE encapsulated key (X9.63)
//   offset 98   n + 16   the sealed response and its AES-GCM tag
//
// HPKE (RFC 9180 base mode, DHKEM(P-256, HKDF-SHA256), HKDF-SHA256,
// AES-256-GCM) with the info "velthor/v3/reply" and the request's digest as
// associated data. RealmReplyKey::open is defined with these operations.

#include <cstddef>
#include <string_view>

#include "crypto/p256.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::identity {

inline constexpr std::string_view realmReplyInfo = "velthor/v3/reply";
inline constexpr std::uint8_t realmReplyEnvelopeVersion = 3;
// A response has 1 to 2097152 bytes, so an envelope 115 to 2097266.
inline constexpr std::size_t maximumRealmReplyResponseBytes = 2'097'152;
inline constexpr std::size_t maximumRealmReplyEnvelopeBytes = RealmReplyEnvelope::maximumBytes;

namespace VelthorIdentity {

// Seals a response token to the request's reply key (the crypto layer's error
// for a key that is not a point); invalidToken for an empty or oversized response.
Bytes sealRealmReply(const VerifiedRealmRequest& request, ByteView response);

// The request id of an envelope, after checking its framing (115 to 2097266
// bytes, first byte 3; invalidToken otherwise). The id is a copy.
Bytes realmReplyRequestID(ByteView envelope);

// Framing, request id, then HPKE open with the reply private key: the response
// token. An envelope for another request fails at the id check or, with the id
// copied over, authentication (the crypto layer's error).
base::SecretBytes openRealmReply(const VerifiedRealmRequest& request, ByteView envelope,
                                     const crypto::P256PrivateKey& recipientKey);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
