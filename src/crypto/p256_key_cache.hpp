#pragma once
// P-256 public keys read in compressed form (P256PublicKey::fromCompressed) are
// kept in a bounded process-wide cache by their bytes: reading a key again
// does not decompress it (a modular square root) again, and while a copy of
// the key last read lives, returns that key. The cache holds the decompressed
// points of the last kP256PublicKeyCacheCapacity distinct keys that passed
// every check, and no OpenSSL key: that goes with the last copy of its key.
//
// Signatures that verified are remembered the same way, by the SHA-256 of the
// key, the signature and the message: a token read again (the realm's
// credentials in every message, a stored request in every snapshot of the
// pending requests) costs a hash instead of an ECDSA verification. Verification
// is a function of those three alone, so the remembered success is the answer
// a new verification would give; a signature that failed is verified again
// every time. A signature that this process makes goes into the table as it is
// made: ECDSA signing with a key gives a signature that verifies under its
// public key, so a core that reads back what it signed itself (a Mac is
// requester and approver at once) costs no verification for it either. The
// table holds the last kP256VerifiedSignatureCacheCapacity.
//
// Points read in X9.63 form (P256PublicKey::fromX963) that passed every check
// are remembered by their 65 bytes, the last kP256CheckedPointCacheCapacity of
// them: the same bytes read again are not decoded and checked anew. A point
// that failed is checked again every time.

#include <cstddef>

namespace velthor::crypto {

inline constexpr std::size_t kP256PublicKeyCacheCapacity = 256;
inline constexpr std::size_t kP256VerifiedSignatureCacheCapacity = 4096;
inline constexpr std::size_t kP256CheckedPointCacheCapacity = 1024;

// How many ECDSA verifications the process has computed (not answered from
// the table above); for tests.
std::size_t p256VerificationsComputed() noexcept;
// How many encoded points the process has decoded and checked; for tests.
std::size_t p256PointsDecoded() noexcept;
// How many private keys the process has made, from raw scalars
// (P256PrivateKey::fromRaw) or generated (P256PrivateKey::generate); for tests.
std::size_t p256PrivateKeysImported() noexcept;
// How many OpenSSL keys for public keys the process holds now (made when a
// key first verifies or agrees, freed with its last copy); for tests.
std::size_t p256PublicKeysHeld() noexcept;

}  // namespace velthor::crypto
