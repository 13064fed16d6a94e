/*
 * Reads and writes SSH public keys and signature blobs on top of a length-checked reader and an
 * appending writer. Parsing goes from the type name to the fields that this type has, checks them,
 * and copies them out of the input, so that the result does not depend on the caller's buffer.
 * PublicKey::wire writes the same fields back in the same order. The small KeyType tables serve
 * both directions, so a new key type needs an entry in each of them as well as a case in the
 * parser and the writer.
 */
#include "sshagent/wire/ssh_wire.hpp"

#include <openssl/obj_mac.h>

#include "base/base64.hpp"
#include "base/openssl_handles.hpp"
#include "crypto/hash.hpp"

namespace velthor::sshagent::wire {

// The text is a view into the reader's buffer and must not outlive it; `out` is left alone when
// the read fails.
bool WireReader::readText(std::string_view& out) noexcept {
    ByteView bytes;
    if (!readString(bytes)) return false;
    out = base::asText(bytes);
    return true;
}

bool WireReader::readMpint(ByteView& magnitude) noexcept {
    ByteView bytes;
    if (!readString(bytes)) return false;
    // A set top bit marks a negative number in two's complement. A positive value with that bit
    // set carries a zero byte in front: 00 80 passes and yields 80, while a bare 80 is refused.
    if (!bytes.empty() && (bytes[0] & 0x80) != 0) return false;
    while (!bytes.empty() && bytes[0] == 0) bytes = bytes.subspan(1);
    magnitude = bytes;
    return true;
}

// Leading zeros are dropped first, so equal numbers give equal bytes whatever their input form. 00
// 05 is written as length 1 and 05, 80 as length 2 and 00 80, and zero as length 0 with no bytes.
void WireWriter::mpint(ByteView magnitude) {
    while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
    const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
    uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) out_.u8(0);
    out_.bytes(magnitude);
}

std::string_view keyTypeName(KeyType type) noexcept {
    switch (type) {
        case KeyType::rsa: return "ssh-rsa";
        case KeyType::ed25519: return "ssh-ed25519";
        case KeyType::ecdsaP256: return "ecdsa-sha2-nistp256";
        case KeyType::ecdsaP384: return "ecdsa-sha2-nistp384";
        case KeyType::ecdsaP521: return "ecdsa-sha2-nistp521";
    }
    return "";
}

// Searches through keyTypeName, so the two directions cannot disagree; a type missing from this
// list is not recognised, though.
std::optional<KeyType> keyTypeFromName(std::string_view name) noexcept {
    for (const KeyType type :
         {KeyType::rsa, KeyType::ed25519, KeyType::ecdsaP256, KeyType::ecdsaP384, KeyType::ecdsaP521})
        if (keyTypeName(type) == name) return type;
    return std::nullopt;
}

bool isEcdsa(KeyType type) noexcept {
    return type == KeyType::ecdsaP256 || type == KeyType::ecdsaP384 || type == KeyType::ecdsaP521;
}

std::string_view curveIdentifier(KeyType type) noexcept {
    switch (type) {
        case KeyType::ecdsaP256: return "nistp256";
        case KeyType::ecdsaP384: return "nistp384";
        case KeyType::ecdsaP521: return "nistp521";
        default: return "";
    }
}

std::size_t curveFieldLength(KeyType type) noexcept {
    switch (type) {
        case KeyType::ecdsaP256: return 32;
        case KeyType::ecdsaP384: return 48;
        // 521 bits need 66 bytes, since 65 bytes hold only 520.
        case KeyType::ecdsaP521: return 66;
        default: return 0;
    }
}

int curveNid(KeyType type) noexcept {
    switch (type) {
        case KeyType::ecdsaP256: return NID_X9_62_prime256v1;
        case KeyType::ecdsaP384: return NID_secp384r1;
        case KeyType::ecdsaP521: return NID_secp521r1;
        default: return NID_undef;
    }
}

// RSA puts the exponent before the modulus, and the order is part of the format. Ed25519 has just
// the point: 4 + 11 + 4 + 32 = 51 bytes in all. ECDSA names its curve again between the type and
// the point.
Bytes PublicKey::wire() const {
    WireWriter writer;
    writer.string(typeName());
    switch (type) {
        case KeyType::rsa:
            writer.mpint(exponent);
            writer.mpint(modulus);
            break;
        case KeyType::ed25519:
            writer.string(point);
            break;
        default:
            writer.string(curveIdentifier(type));
            writer.string(point);
            break;
    }
    return writer.take();
}

// Counts 8 bits for each byte after the first, plus the bits in use in the first: 01 00 gives 8 +
// 1 = 9. This relies on a modulus without leading zeros, as parsePublicKey delivers it.
std::size_t PublicKey::modulusBits() const noexcept {
    if (modulus.empty()) return 0;
    std::size_t bits = (modulus.size() - 1) * 8;
    for (std::uint8_t top = modulus[0]; top != 0; top >>= 1) ++bits;
    return bits;
}

bool isValidCurvePoint(KeyType type, ByteView point) {
    // The type is checked first because curveFieldLength is 0 for other types. The size, 65 bytes
    // for P-256, makes point[0] readable, and the 0x04 is needed because EC_POINT_oct2point also
    // accepts hybrid points of the same length.
    if (!isEcdsa(type) || point.size() != 1 + 2 * curveFieldLength(type) || point[0] != 0x04) return false;
    const base::EcGroupPtr group(EC_GROUP_new_by_curve_name(curveNid(type)));
    if (!group) return false;
    const base::EcPointPtr decoded(EC_POINT_new(group.get()));
    // oct2point refuses coordinates outside the field and points off the curve.
    return decoded && EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) == 1;
}

// An mpint with surplus leading zeros is accepted and stored without them, so for RSA wire() can
// differ from the input; compare keys by their parsed or rewritten form.
std::optional<PublicKey> parsePublicKey(ByteView wire) {
    WireReader reader(wire);
    std::string_view name;
    if (!reader.readText(name)) return std::nullopt;
    const auto type = keyTypeFromName(name);
    if (!type) return std::nullopt;
    PublicKey key;
    key.type = *type;
    ByteView first;
    ByteView second;
    switch (*type) {
        case KeyType::rsa: {
            if (!reader.readMpint(first) || !reader.readMpint(second)) return std::nullopt;
            // e odd, 3 <= e < 2^24
            if (first.empty() || first.size() > 3 || (first.back() & 1) == 0) return std::nullopt;
            // Zero and even values are already gone, so this refuses exactly e = 1. The usual
            // 65537 is 01 00 01 and just fits the three bytes allowed above.
            if (first.size() == 1 && first[0] < 3) return std::nullopt;
            if (second.empty()) return std::nullopt;
            key.exponent.assign(first.begin(), first.end());
            key.modulus.assign(second.begin(), second.end());
            break;
        }
        case KeyType::ed25519:
            if (!reader.readString(first) || first.size() != 32) return std::nullopt;
            key.point.assign(first.begin(), first.end());
            break;
        // Only the ECDSA types get here. The curve name repeats what the type name says, and a
        // blob in which the two disagree is refused.
        default: {
            std::string_view curve;
            if (!reader.readText(curve) || curve != curveIdentifier(*type)) return std::nullopt;
            if (!reader.readString(first) || !isValidCurvePoint(*type, first)) return std::nullopt;
            key.point.assign(first.begin(), first.end());
            break;
        }
    }
    if (!reader.empty()) return std::nullopt;
    return key;
}

// Hashes the bytes as given without parsing them, so one key in two encodings has two
// fingerprints. The 32-byte digest becomes 43 characters, 50 with the prefix.
std::string fingerprint(ByteView wire) {
    const auto digest = crypto::sha256(wire);
    return "SHA256:" + base::encodeBase64(digest, base::Base64Form::standardUnpadded);
}

// Splits the blob without judging it: the algorithm may be any text, and bytes after the signature
// are kept in `rest` instead of causing a failure, so the caller decides about both.
std::optional<SignatureBlob> parseSignatureBlob(ByteView blob) {
    WireReader reader(blob);
    std::string_view algorithm;
    ByteView signature;
    if (!reader.readText(algorithm) || !reader.readString(signature)) return std::nullopt;
    SignatureBlob parsed;
    parsed.algorithm = std::string(algorithm);
    parsed.signature.assign(signature.begin(), signature.end());
    parsed.rest.assign(reader.rest().begin(), reader.rest().end());
    return parsed;
}

Bytes encodeSignatureBlob(std::string_view algorithm, ByteView signature) {
    WireWriter writer;
    writer.string(algorithm);
    writer.string(signature);
    return writer.take();
}

}  // namespace velthor::sshagent::wire
