#pragma once
// SSH wire forms: uint32, string and mpint (RFC 4251 section 5), public keys
// (RFC 4253 section 6.6 "ssh-rsa", RFC 5656 "ecdsa-sha2-nistp256/384/521",
// RFC 8709 "ssh-ed25519") and signature blobs (algorithm name, signature bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keyporter/core-crypto/encoding.hpp"

namespace velthor::keyporter::corecrypto::ssh {

// Reads wire values out of a buffer it does not own; views point into it.
class WireReader {
public:
    explicit WireReader(ByteView data) noexcept : data_(data) {}
    bool readUint32(std::uint32_t& out) noexcept;
    bool readString(ByteView& out) noexcept;
    bool readText(std::string_view& out) noexcept;
    // A non-negative mpint; `magnitude` is its big-endian value without
    // leading zero bytes (empty for zero). Negative values are refused.
    bool readMpint(ByteView& magnitude) noexcept;
    bool empty() const noexcept { return data_.empty(); }
    ByteView rest() const noexcept { return data_; }

private:
    ByteView data_;
};

class WireWriter {
public:
    void uint32(std::uint32_t value);
    void string(ByteView bytes);
    void string(std::string_view text) { string(asBytes(text)); }
    // Minimal two's-complement form of a non-negative magnitude.
    void mpint(ByteView magnitude);
    Bytes& bytes() noexcept { return out_; }
    Bytes take() noexcept { return std::move(out_); }

private:
    Bytes out_;
};

enum class KeyType { rsa, ed25519, ecdsaP256, ecdsaP384, ecdsaP521 };

std::string_view keyTypeName(KeyType type) noexcept;
std::optional<KeyType> keyTypeFromName(std::string_view name) noexcept;
bool isEcdsa(KeyType type) noexcept;
// "nistp256", "nistp384", "nistp521".
std::string_view curveIdentifier(KeyType type) noexcept;
// Coordinate length in bytes of the curve (32, 48, 66).
std::size_t curveFieldLength(KeyType type) noexcept;
// OpenSSL NID of the curve.
int curveNid(KeyType type) noexcept;

struct PublicKey {
    KeyType type = KeyType::ed25519;
    Bytes exponent;  // RSA e, minimal big-endian
    Bytes modulus;   // RSA n, minimal big-endian
    Bytes point;     // Ed25519: 32 bytes; ECDSA: uncompressed SEC1 point

    std::string_view typeName() const noexcept { return keyTypeName(type); }
    // The canonical wire form.
    Bytes wire() const;
    std::size_t modulusBits() const noexcept;
    bool operator==(const PublicKey&) const = default;
};

// Parses a public key blob. Nothing may follow the key. RSA exponents must be
// odd, at least 3 and at most 24 bits long; ECDSA points must be uncompressed
// and on the named curve, whose identifier must match the key type.
std::optional<PublicKey> parsePublicKey(ByteView wire);

// True when `point` is an uncompressed point on the key type's curve.
bool isValidCurvePoint(KeyType type, ByteView point);

// SHA-256 fingerprint text: "SHA256:" and the unpadded standard base64 of the
// SHA-256 of the wire form.
std::string fingerprint(ByteView wire);

struct SignatureBlob {
    std::string algorithm;
    Bytes signature;
    Bytes rest;  // bytes after the signature string
};
std::optional<SignatureBlob> parseSignatureBlob(ByteView blob);
Bytes encodeSignatureBlob(std::string_view algorithm, ByteView signature);

}  // namespace velthor::keyporter::corecrypto::ssh
