#include "crypto/p256.hpp"

#include <openssl/core_names.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "crypto/hash.hpp"
#include "crypto/key_impl.hpp"
#include "crypto/p256_key_cache.hpp"
#include "crypto/recent_table.hpp"

namespace velthor::crypto {

namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kCompressedSize = 33;
constexpr std::size_t kX963Size = 65;
constexpr std::size_t kMaxDerSignatureSize = 72;
constexpr char kGroupName[] = "prime256v1";

using X963Point = std::array<std::uint8_t, kX963Size>;

// Reads an encoded point (either form) and returns its uncompressed form.
// OpenSSL refuses coordinates >= p and x values without a square root; the
// explicit checks make on-curve and not-infinity part of this function's
// contract rather than of a library version.
std::atomic<std::size_t> pointsDecoded{0};
std::atomic<std::size_t> privateKeysImported{0};

X963Point decodePoint(ByteView encoded) {
    pointsDecoded.fetch_add(1, std::memory_order_relaxed);
    const EC_GROUP* group = detail::p256Group();
    base::BnCtxPtr bnContext(BN_CTX_new());
    base::EcPointPtr point(EC_POINT_new(group));
    if (!bnContext || !point) detail::backendFailure("allocation failed");
    if (EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), bnContext.get()) != 1 ||
        EC_POINT_is_at_infinity(group, point.get()) == 1 ||
        EC_POINT_is_on_curve(group, point.get(), bnContext.get()) != 1) {
        detail::fail(CryptoErrorCode::invalidKey, "not a point on P-256");
    }
    X963Point out{};
    if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           bnContext.get()) != out.size()) {
        detail::backendFailure("point encoding failed");
    }
    return out;
}

base::EvpPkeyPtr pkeyFromParams(const base::ParamBuildPtr& builder, int selection) {
    base::ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        detail::backendFailure("key import setup failed");
    }
    EVP_PKEY* created = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &created, selection, params.get()) != 1) {
        detail::fail(CryptoErrorCode::invalidKey, "P-256 key import failed");
    }
    return base::EvpPkeyPtr(created);
}

base::ParamBuildPtr keyParams(const X963Point& point) {
    base::ParamBuildPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        detail::backendFailure("key parameters failed");
    }
    return builder;
}

// A P-256 key holding the group parameters only, made once and never freed
// (like the handles of openssl_util.cpp). Public keys are made by duplicating
// it and setting their point, and new key pairs are generated from it: either
// copies its group, where importing each key through EVP_PKEY_fromdata would
// fetch the key manager and build the group from its name every time, about
// half the cost of an import. Duplicating and generating only read the
// template, so threads share it safely.
EVP_PKEY* parametersKey() {
    static EVP_PKEY* const key = [] {
        char groupName[] = "prime256v1";
        OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0), OSSL_PARAM_END};
        base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* created = nullptr;
        if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
            EVP_PKEY_fromdata(context.get(), &created, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
            detail::backendFailure("P-256 parameters unavailable");
        }
        return created;
    }();
    return key;
}

// `point` comes from decodePoint or from a scalar multiplication: already
// checked to be on the curve and not at infinity. The OpenSSL key is made when
// the key first verifies or agrees (Impl::pkey).
//
// A key the key cache refers to weakly is made apart from its control block:
// once the key has gone, the reference keeps only that block alive, not the
// key's own bytes.
enum class WeaklyReferenced : bool { no, yes };

P256PublicKey publicKeyFromPoint(const X963Point& point, WeaklyReferenced weakly = WeaklyReferenced::no) {
    auto impl = weakly == WeaklyReferenced::yes ? std::shared_ptr<P256PublicKey::Impl>(new P256PublicKey::Impl())
                                                : std::make_shared<P256PublicKey::Impl>();
    impl->x963 = point;
    return P256PublicKey(std::move(impl));
}

template <std::size_t KeySize, class Value>
using RecentTable = detail::RecentTable<KeySize, Value>;

// Public keys by their compressed bytes, so that a key read again and again (a
// realm's root key, device keys, a broker's key) is decompressed (a modular
// square root) once. Only keys that passed every check are kept. An entry
// holds the decompressed point and a weak reference to the key last made from
// it: while any copy of that key lives, a read shares it (and its OpenSSL key,
// once made); after the last copy has gone, a read makes a new key from the
// point, and the OpenSSL key went with the old one. The table thus holds about
// a hundred and thirty bytes per key, not an OpenSSL key each. The keys are
// immutable and shared between threads, as copies of one P256PublicKey always were.
struct DecompressedKey {
    X963Point point{};
    std::weak_ptr<const P256PublicKey::Impl> lastRead;
};
using PublicKeyCache = RecentTable<kCompressedSize, DecompressedKey>;

// The compressed form of a point: its parity, then x.
PublicKeyCache::Key compressedKey(const X963Point& point) {
    PublicKeyCache::Key out{};
    out[0] = static_cast<std::uint8_t>(0x02 | (point[kX963Size - 1] & 1));
    std::copy_n(point.begin() + 1, kScalarSize, out.begin() + 1);
    return out;
}

PublicKeyCache& publicKeyCache() {
    // Never destroyed: keys may be read while other statics go at exit.
    static PublicKeyCache* const cache = new PublicKeyCache(kP256PublicKeyCacheCapacity);
    return *cache;
}

// Signatures that verified, by the SHA-256 of (key, signature, message): the
// same token read again (a credential in every message, a stored request in
// every snapshot) is not verified anew. ECDSA verification is a function of
// those three alone, so a remembered success is the answer a new verification
// would give; failures are never kept. Signatures made here are kept as they
// are made (signDer), since they verify under the signer's public key.
using VerifiedSignatures = RecentTable<32, bool>;

VerifiedSignatures& verifiedSignatures() {
    static VerifiedSignatures* const cache = new VerifiedSignatures(kP256VerifiedSignatureCacheCapacity);
    return *cache;
}

std::atomic<std::size_t> verificationsComputed{0};
std::atomic<std::size_t> publicKeysHeld{0};

// Uncompressed points that passed every check, by their 65 bytes: a key read
// again in that form (the reply key of a stored request, read again with the
// request) is not decoded and checked anew. Whether a point is on the curve is
// a function of its bytes alone; points that failed are never kept. Only the
// bytes are kept, no OpenSSL key.
using CheckedPoints = RecentTable<kX963Size, bool>;

CheckedPoints& checkedPoints() {
    static CheckedPoints* const cache = new CheckedPoints(kP256CheckedPointCacheCapacity);
    return *cache;
}

Sha256Digest verificationKey(const P256PublicKey::Impl& key, ByteView message, ByteView der) {
    Sha256 hash;
    hash.update(key.x963);
    const std::array<std::uint8_t, 2> derLength{static_cast<std::uint8_t>(der.size() >> 8),
                                                 static_cast<std::uint8_t>(der.size())};
    hash.update(derLength);
    hash.update(der);
    hash.update(message);
    return hash.finish();
}

base::EvpMdCtxPtr newMdContext() {
    base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) detail::backendFailure("digest context allocation failed");
    return context;
}

// ECDSA/SHA-256 verification of a DER signature already known to be strict
// (at most 72 bytes), or its remembered success.
bool verifyDerUnchecked(const P256PublicKey::Impl& key, ByteView message, ByteView der) {
    const Sha256Digest remembered = verificationKey(key, message, der);
    if (verifiedSignatures().find(remembered)) return true;
    verificationsComputed.fetch_add(1, std::memory_order_relaxed);
    auto context = newMdContext();
    if (EVP_DigestVerifyInit(context.get(), nullptr, detail::sha256Md(), nullptr, key.pkey()) != 1) {
        detail::backendFailure("ECDSA verify init failed");
    }
    const bool valid = EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    if (!valid) {
        detail::clearErrors();
        return false;
    }
    verifiedSignatures().insert(remembered, true);
    return true;
}

[[noreturn]] void malformedSignature() {
    detail::fail(CryptoErrorCode::invalidSignature, "malformed ECDSA signature");
}

// Appends one DER INTEGER holding the unsigned big-endian value, minimally.
void appendDerInteger(Bytes& out, ByteView value) {
    std::size_t skip = 0;
    while (skip + 1 < value.size() && value[skip] == 0) ++skip;
    const ByteView digits = value.subspan(skip);
    const bool pad = (digits[0] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(digits.size() + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), digits.begin(), digits.end());
}

// Reads one strict DER INTEGER at `offset` into a 32-byte big-endian field.
void readDerInteger(ByteView der, std::size_t& offset, std::uint8_t* field) {
    if (der.size() - offset < 2 || der[offset] != 0x02) malformedSignature();
    const std::size_t length = der[offset + 1];
    offset += 2;
    // Short-form lengths only: a P-256 integer never needs more.
    if (length == 0 || length >= 0x80 || der.size() - offset < length) malformedSignature();
    ByteView digits = der.subspan(offset, length);
    offset += length;
    if ((digits[0] & 0x80) != 0) malformedSignature();  // negative
    if (digits[0] == 0 && digits.size() > 1) {
        if ((digits[1] & 0x80) == 0) malformedSignature();  // superfluous leading zero
        digits = digits.subspan(1);
    }
    if (digits.size() > kScalarSize) malformedSignature();
    std::copy(digits.begin(), digits.end(), field + (kScalarSize - digits.size()));
}

}  // namespace

std::size_t p256VerificationsComputed() noexcept { return verificationsComputed.load(std::memory_order_relaxed); }

std::size_t p256PointsDecoded() noexcept { return pointsDecoded.load(std::memory_order_relaxed); }

std::size_t p256PrivateKeysImported() noexcept { return privateKeysImported.load(std::memory_order_relaxed); }

std::size_t p256PublicKeysHeld() noexcept { return publicKeysHeld.load(std::memory_order_relaxed); }

// ---- P256PublicKey ----

P256PublicKey::Impl::~Impl() {
    if (pkey_) publicKeysHeld.fetch_sub(1, std::memory_order_relaxed);
}

// Setting the point decodes the uncompressed form once more, which is cheap
// (no square root) and checks the curve equation again.
EVP_PKEY* P256PublicKey::Impl::pkey() const {
    std::call_once(made_, [this] {
        base::EvpPkeyPtr made(EVP_PKEY_dup(parametersKey()));
        if (!made || EVP_PKEY_set1_encoded_public_key(made.get(), x963.data(), x963.size()) != 1) {
            detail::backendFailure("P-256 key import failed");
        }
        pkey_ = std::move(made);
        publicKeysHeld.fetch_add(1, std::memory_order_relaxed);
    });
    return pkey_.get();
}

P256PublicKey::P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

P256PublicKey P256PublicKey::fromCompressed(ByteView bytes) {
    if (bytes.size() != kCompressedSize || (bytes[0] != 0x02 && bytes[0] != 0x03)) {
        detail::fail(CryptoErrorCode::invalidKey, "compressed P-256 key must be 33 bytes with prefix 02 or 03");
    }
    PublicKeyCache::Key compressed{};
    std::copy(bytes.begin(), bytes.end(), compressed.begin());
    std::optional<DecompressedKey> cached = publicKeyCache().find(compressed);
    if (cached) {
        if (auto live = cached->lastRead.lock()) return P256PublicKey(std::move(live));
    }
    P256PublicKey key = publicKeyFromPoint(cached ? cached->point : decodePoint(bytes), WeaklyReferenced::yes);
    publicKeyCache().insert(compressed, DecompressedKey{key.impl_->x963, key.impl_});
    return key;
}

P256PublicKey P256PublicKey::fromX963(ByteView bytes) {
    if (bytes.size() != kX963Size || bytes[0] != 0x04) {
        detail::fail(CryptoErrorCode::invalidKey, "X9.63 P-256 key must be 65 bytes with prefix 04");
    }
    X963Point point{};
    std::copy(bytes.begin(), bytes.end(), point.begin());
    if (checkedPoints().find(point)) return publicKeyFromPoint(point);
    if (decodePoint(bytes) != point) detail::fail(CryptoErrorCode::invalidKey, "non-canonical P-256 point");
    checkedPoints().insert(point, true);
    return publicKeyFromPoint(point);
}

P256PublicKey P256PublicKey::fromBytes(ByteView bytes) {
    if (bytes.size() == kCompressedSize) return fromCompressed(bytes);
    if (bytes.size() == kX963Size) return fromX963(bytes);
    detail::fail(CryptoErrorCode::invalidKey, "P-256 public key must be 33 or 65 bytes");
}

std::array<std::uint8_t, 33> P256PublicKey::compressed() const { return compressedKey(impl_->x963); }

std::array<std::uint8_t, 65> P256PublicKey::x963() const { return impl_->x963; }

bool P256PublicKey::verify(ByteView message, const EcdsaRawSignature& signature) const {
    return verifyDerUnchecked(*impl_, message, ecdsaRawToDer(signature));
}

bool P256PublicKey::verify(ByteView message, ByteView rawSignature64) const {
    if (rawSignature64.size() != sizeof(EcdsaRawSignature)) return false;
    return verifyDerUnchecked(*impl_, message, ecdsaRawToDer(rawSignature64));
}

bool P256PublicKey::verifyDer(ByteView message, ByteView derSignature) const {
    try {
        (void)ecdsaDerToRaw(derSignature);
    } catch (const CryptoError&) {
        return false;
    }
    return verifyDerUnchecked(*impl_, message, derSignature);
}

bool P256PublicKey::operator==(const P256PublicKey& other) const { return impl_->x963 == other.impl_->x963; }

// ---- P256PrivateKey ----

P256PrivateKey::P256PrivateKey(std::shared_ptr<const Impl> impl, P256PublicKey pub)
    : impl_(std::move(impl)), public_(std::move(pub)) {}

// OpenSSL draws the scalar uniformly from [1, n-1] with its private generator,
// inside the key (no buffer of ours holds it), and computes the public point.
P256PrivateKey P256PrivateKey::generate() {
    privateKeysImported.fetch_add(1, std::memory_order_relaxed);
    base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, parametersKey(), nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1) {
        detail::backendFailure("P-256 key generation failed");
    }
    base::EvpPkeyPtr pkey(generated);

    // The point is written in the key's conversion form, uncompressed since
    // the parameters key sets none; the 65-byte form is checked, not assumed.
    X963Point encoded{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(),
                                        &length) != 1 ||
        length != encoded.size() || encoded[0] != 0x04) {
        detail::backendFailure("public key export failed");
    }
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    // Known to both import tables from the start: a key made here goes out
    // as the next key of a token or the ephemeral key of a sealed packet,
    // which this process may read again (a core that both requests and
    // approves); its point would otherwise be decompressed or checked then.
    auto publicImpl = std::shared_ptr<P256PublicKey::Impl>(new P256PublicKey::Impl());  // weakly referenced
    publicImpl->x963 = encoded;
    publicKeyCache().insert(compressedKey(encoded), DecompressedKey{encoded, publicImpl});
    checkedPoints().insert(encoded, true);
    return P256PrivateKey(std::move(impl), P256PublicKey(std::move(publicImpl)));
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar32) {
    privateKeysImported.fetch_add(1, std::memory_order_relaxed);
    if (scalar32.size() != kScalarSize) detail::fail(CryptoErrorCode::invalidKey, "P-256 scalar must be 32 bytes");
    const EC_GROUP* group = detail::p256Group();
    base::SecretBignumPtr scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalar32.data(), static_cast<int>(scalar32.size()), scalar.get()) == nullptr) {
        detail::backendFailure("allocation failed");
    }
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
        detail::fail(CryptoErrorCode::invalidKey, "P-256 scalar out of range");
    }

    base::BnCtxPtr bnContext(BN_CTX_secure_new());
    base::EcPointPtr point(EC_POINT_new(group));
    X963Point encoded{};
    if (!bnContext || !point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1 ||
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           bnContext.get()) != encoded.size()) {
        detail::backendFailure("public key derivation failed");
    }

    // The scalar sits in a secure-flagged BIGNUM, so the parameter block
    // keeps it in memory that is wiped when the block is freed.
    base::ParamBuildPtr builder = keyParams(encoded);
    if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
        detail::backendFailure("key parameters failed");
    }
    auto impl = std::make_shared<Impl>();
    impl->pkey = pkeyFromParams(builder, EVP_PKEY_KEYPAIR);
    return P256PrivateKey(std::move(impl), publicKeyFromPoint(encoded));
}

SecretBytes P256PrivateKey::raw() const {
    BIGNUM* exported = nullptr;
    if (EVP_PKEY_get_bn_param(impl_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &exported) != 1) {
        detail::backendFailure("private key export failed");
    }
    base::SecretBignumPtr scalar(exported);
    SecretBytes out(kScalarSize);
    if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kScalarSize)) {
        detail::backendFailure("private key export failed");
    }
    return out;
}

// ECDSA over the SHA-256 of the message, the digest taken here and signed as
// it stands: the same signature as a digest-and-sign call with SHA-256, which
// would also set up a digest context and look up its methods on every call.
Bytes P256PrivateKey::signDer(ByteView message) const {
    const Sha256Digest digest = sha256(message);
    base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1) {
        detail::backendFailure("ECDSA sign init failed");
    }
    Bytes der(kMaxDerSignatureSize);
    std::size_t length = der.size();
    if (EVP_PKEY_sign(context.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
        detail::backendFailure("ECDSA signing failed");
    }
    der.resize(length);
    // What this key signed verifies under its public key: reading it back
    // (a request this core minted, opened again by its approver side) is
    // answered from the table.
    verifiedSignatures().insert(verificationKey(public_.impl(), message, der), true);
    return der;
}

EcdsaRawSignature P256PrivateKey::sign(ByteView message) const { return ecdsaDerToRaw(signDer(message)); }

SecretBytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        // The peer point was validated when it was read (cofactor 1: on the
        // curve means in the group), so OpenSSL's per-call check is skipped.
        EVP_PKEY_derive_set_peer_ex(context.get(), peer.impl().pkey(), 0) != 1) {
        detail::backendFailure("ECDH setup failed");
    }
    SecretBytes shared(kScalarSize);
    std::size_t length = shared.size();
    if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != kScalarSize) {
        detail::backendFailure("ECDH failed");
    }
    return shared;
}

// ---- signature encodings ----

Bytes ecdsaRawToDer(ByteView raw64) {
    if (raw64.size() != sizeof(EcdsaRawSignature)) malformedSignature();
    Bytes der;
    der.reserve(kMaxDerSignatureSize);
    der.push_back(0x30);
    der.push_back(0);  // SEQUENCE length, filled in below
    appendDerInteger(der, raw64.first(kScalarSize));
    appendDerInteger(der, raw64.subspan(kScalarSize));
    der[1] = static_cast<std::uint8_t>(der.size() - 2);  // at most 70: short form
    return der;
}

EcdsaRawSignature ecdsaDerToRaw(ByteView der) {
    if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || static_cast<std::size_t>(der[1]) != der.size() - 2) malformedSignature();
    EcdsaRawSignature raw{};
    std::size_t offset = 2;
    readDerInteger(der, offset, raw.data());
    readDerInteger(der, offset, raw.data() + kScalarSize);
    if (offset != der.size()) malformedSignature();
    return raw;
}

}  // namespace velthor::crypto
