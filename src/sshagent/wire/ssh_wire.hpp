#pragma once
// SSH wire forms: uint32, string and mpint (RFC 4251 section 5), public keys
// (RFC 4253 section 6.6 "ssh-rsa", RFC 5656 "ecdsa-sha2-nistp256/384/521",
// RFC 8709 "ssh-ed25519") and signature blobs (algorithm name, signature bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "base/bytes.hpp"

namespace velthor::sshagent::wire {

using base::Bytes;
using base::ByteView;

// Reads wire values out of a buffer it does not own; views point into it. A
// read that does not fit what remains fails and leaves the reader where it was.
class WireReader {
public:
    explicit WireReader(ByteView data) noexcept : cursor_(data) {}
    bool readUint32(std::uint32_t& out) noexcept { return cursor_.readU32(out); }
    // A string: a uint32 length and that many bytes.
    bool readString(ByteView& out) noexcept { return cursor_.readU32LengthPrefixed(out); }
    bool readText(std::string_view& out) noexcept;
    // A non-negative mpint; `magnitude` is its big-endian value without
    // leading zero bytes (empty for zero). Negative values are refused.
    bool readMpint(ByteView& magnitude) noexcept;
    bool empty() const noexcept { return cursor_.empty(); }
    ByteView rest() const noexcept { return cursor_.rest(); }

private:
    base::ByteReader cursor_;
};

class WireWriter {
public:
    void uint32(std::uint32_t value) { out_.u32(value); }
    void string(ByteView bytes) { out_.u32LengthPrefixed(bytes); }
    void string(std::string_view text) { string(base::asBytes(text)); }
    // Minimal two's-complement form of a non-negative magnitude.
    void mpint(ByteView magnitude);
    // Bytes as they are, without a length (a format's magic preamble).
    void raw(ByteView bytes) { out_.bytes(bytes); }
    const Bytes& bytes() const noexcept { return out_.data(); }
    Bytes take() noexcept { return out_.take(); }

private:
    base::ByteWriter out_;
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

}  // namespace velthor::sshagent::wire
