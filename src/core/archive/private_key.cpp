/*
 * Turns a PEM private key file into an OpenSSL key together with its public key, and refuses keys
 * whose parts do not agree. decodePem strips the armour, and parsePrivateKeyFile picks a parser by
 * the label. PKCS#1, SEC 1 and PKCS#8 bodies are decoded by OpenSSL and meet in checkedKey, while
 * an OpenSSH body is read field by field and its key is built here. Both routes share the same
 * RSA, ECDSA and Ed25519 helpers, so the same consistency checks apply. Nothing is kept between
 * calls; decodePem reports bad armour as nullopt, and the parsers fail with keyAccessFailed.
 */
#include "core/archive/private_key.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "sshagent/wire/key_params.hpp"

namespace velthor::core::archive::ssh {
namespace {

constexpr auto keyFailure = crypto::CoreCryptoErrorCode::keyAccessFailed;

[[noreturn]] void refuse() { fail(keyFailure); }
void require(bool ok) { crypto::ossl::require(ok, keyFailure); }

// --- PEM armour ---

struct Line {
    std::string_view text;  // without the line break, trailing spaces and tabs
    std::string_view rest;  // after the line break
};

// Splits off the first line. For "abc \r\nxyz" the text is "abc" and the rest is "xyz". Without a
// line break the whole input is the line and the rest is empty, which is how decodePem notices
// that the input has run out.
Line getLine(std::string_view data) {
    const std::size_t newline = data.find('\n');
    std::size_t end = newline == std::string_view::npos ? data.size() : newline;
    const std::size_t next = newline == std::string_view::npos ? data.size() : newline + 1;
    // A carriage return counts as part of the line break only directly before a newline; at the
    // end of unterminated input it stays in the text.
    if (newline != std::string_view::npos && end > 0 && data[end - 1] == '\r') --end;
    std::string_view line = data.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return {line, data.substr(next)};
}

std::string_view trimSpace(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

base::SecretBignumPtr getNumber(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, so the caller owns it and the smart
    // pointer must free it. Null is the answer for a parameter the key does not have, which
    // rsaNumbers relies on to find the last prime.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
    return base::SecretBignumPtr(value);
}

// --- RSA ---

struct RsaNumbers {
    base::SecretBignumPtr n, e, d;
    std::vector<base::SecretBignumPtr> primes;
};

// The primes multiply to the modulus and e*d = 1 modulo p - 1 for each prime.
void validateRsa(const RsaNumbers& rsa) {
    // The other RSA helpers dereference these numbers without a check, so this function has to run
    // before rsaPublicKey and makeRsaKey. For example, n = 33, e = 3, d = 7 with primes 11 and 3
    // passes: 11 * 3 = 33, and e*d = 21 leaves 1 modulo both 10 and 2.
    require(rsa.n && rsa.e && rsa.d && rsa.primes.size() >= 2);
    const auto context = crypto::ossl::newContext(keyFailure);
    auto product = crypto::ossl::newBignum(keyFailure);
    auto ed = crypto::ossl::newBignum(keyFailure);
    auto pMinusOne = crypto::ossl::newBignum(keyFailure);
    auto congruence = crypto::ossl::newBignum(keyFailure);
    require(BN_one(product.get()) == 1 && BN_mul(ed.get(), rsa.e.get(), rsa.d.get(), context.get()) == 1);
    for (const auto& prime : rsa.primes) {
        // With every factor above 1, p - 1 is at least 1 and the BN_mod below never divides by
        // zero. A factor of 2 still fails, since any number modulo 1 is 0 and not 1.
        require(BN_cmp(prime.get(), BN_value_one()) > 0);
        require(BN_mul(product.get(), product.get(), prime.get(), context.get()) == 1);
        require(BN_sub(pMinusOne.get(), prime.get(), BN_value_one()) == 1);
        require(BN_mod(congruence.get(), ed.get(), pMinusOne.get(), context.get()) == 1);
        require(BN_is_one(congruence.get()));
    }
    // Compared only after the loop, when every factor has been multiplied in; a missing or extra
    // prime shows up here.
    require(BN_cmp(product.get(), rsa.n.get()) == 0);
}

PublicKey rsaPublicKey(const RsaNumbers& rsa) {
    PublicKey publicKey;
    publicKey.type = KeyType::rsa;
    publicKey.exponent = crypto::ossl::toBytes(rsa.e.get());
    publicKey.modulus = crypto::ossl::toBytes(rsa.n.get());
    return publicKey;
}

RsaNumbers rsaNumbers(const EVP_PKEY* key) {
    RsaNumbers rsa;
    rsa.n = getNumber(key, OSSL_PKEY_PARAM_RSA_N);
    rsa.e = getNumber(key, OSSL_PKEY_PARAM_RSA_E);
    rsa.d = getNumber(key, OSSL_PKEY_PARAM_RSA_D);
    // OpenSSL numbers the factors from 1 and names at most ten, so multi-prime keys are read too.
    // The first missing name ends the list, and validateRsa then rejects fewer than two primes.
    for (int i = 1; i <= 10; ++i) {
        const std::string name = std::string(OSSL_PKEY_PARAM_RSA_FACTOR) + std::to_string(i);
        auto prime = getNumber(key, name.c_str());
        if (!prime) break;
        rsa.primes.push_back(std::move(prime));
    }
    return rsa;
}

// Builds a two-prime key with freshly computed CRT values.
base::EvpPkeyPtr makeRsaKey(const RsaNumbers& rsa) {
    const auto context = crypto::ossl::newContext(keyFailure);
    // Only the first two primes are used, so the caller must pass a key with exactly two;
    // parseOpenSSH pushes p and q and validates them first. With p = 11, q = 3 and d = 7, the
    // values are dp = 7 mod 10 = 7, dq = 7 mod 2 = 1 and qInverse = 4, because 3 * 4 = 12 leaves 1
    // modulo 11.
    const BIGNUM* p = rsa.primes[0].get();
    const BIGNUM* q = rsa.primes[1].get();
    auto pMinusOne = crypto::ossl::newBignum(keyFailure);
    auto qMinusOne = crypto::ossl::newBignum(keyFailure);
    auto dp = crypto::ossl::newBignum(keyFailure);
    auto dq = crypto::ossl::newBignum(keyFailure);
    auto qInverse = crypto::ossl::newBignum(keyFailure);
    require(BN_sub(pMinusOne.get(), p, BN_value_one()) == 1 && BN_sub(qMinusOne.get(), q, BN_value_one()) == 1);
    require(BN_mod(dp.get(), rsa.d.get(), pMinusOne.get(), context.get()) == 1);
    require(BN_mod(dq.get(), rsa.d.get(), qMinusOne.get(), context.get()) == 1);
    // The inverse exists only when p and q share no factor, so a key with two equal primes is
    // refused here.
    require(BN_mod_inverse(qInverse.get(), q, p, context.get()) != nullptr);
    Params params;
    params.number(OSSL_PKEY_PARAM_RSA_N, rsa.n.get());
    params.number(OSSL_PKEY_PARAM_RSA_E, rsa.e.get());
    params.number(OSSL_PKEY_PARAM_RSA_D, rsa.d.get());
    params.number(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    params.number(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    params.number(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    params.number(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    params.number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInverse.get());
    return params.build("RSA", EVP_PKEY_KEYPAIR);
}

// --- ECDSA ---

KeyType ecdsaTypeForNid(int nid) {
    // A curve other than these three matches nothing and is refused.
    for (const KeyType type : {KeyType::ecdsaP256, KeyType::ecdsaP384, KeyType::ecdsaP521})
        if (curveNid(type) == nid) return type;
    refuse();
}

// Checks 1 <= d < order and, when `storedPoint` is given, that d*G equals it;
// answers the uncompressed form of d*G.
Bytes ecdsaPublicPoint(KeyType type, const BIGNUM* d, std::optional<ByteView> storedPoint) {
    const base::EcGroupPtr group(EC_GROUP_new_by_curve_name(curveNid(type)));
    require(group != nullptr);
    // The range is checked before the multiplication: zero would give the point at infinity, and a
    // value at or above the order would be a second name for a smaller scalar.
    require(!BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(group.get())) < 0);
    const auto context = crypto::ossl::newContext(keyFailure);
    const base::EcPointPtr derived(EC_POINT_new(group.get()));
    require(derived != nullptr && EC_POINT_mul(group.get(), derived.get(), d, nullptr, nullptr, context.get()) == 1);
    if (storedPoint) {
        const base::EcPointPtr stored(EC_POINT_new(group.get()));
        // Decoding also fails for a point that is not on the curve.
        require(stored != nullptr &&
                EC_POINT_oct2point(group.get(), stored.get(), storedPoint->data(), storedPoint->size(),
                                   context.get()) == 1);
        // EC_POINT_cmp answers 0 for equal, 1 for different and -1 on error, so comparing with 0
        // refuses both of the other outcomes.
        require(EC_POINT_cmp(group.get(), derived.get(), stored.get(), context.get()) == 0);
    }
    // One form byte and two coordinates: a P-256 point takes 1 + 2 * 32 = 65 bytes. The result is
    // written from the derived point, so it is uncompressed however the stored one was encoded.
    Bytes point(1 + 2 * curveFieldLength(type));
    require(EC_POINT_point2oct(group.get(), derived.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                               point.size(), context.get()) == point.size());
    return point;
}

ParsedPrivateKey checkedEcdsaKey(base::EvpPkeyPtr key) {
    std::array<char, 64> groupName{};
    std::size_t nameLength = 0;
    require(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.data(),
                                           groupName.size(), &nameLength) == 1);
    // OpenSSL gives the group as a name, which is turned into a NID to find the key type. A name
    // it does not know becomes NID_undef and matches no supported curve.
    const KeyType type = ecdsaTypeForNid(OBJ_txt2nid(groupName.data()));
    const auto d = getNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    require(d != nullptr);
    // Room for the largest supported point, an uncompressed P-521 one of 1 + 2 * 66 = 133 bytes; a
    // point that does not fit makes the call below fail.
    std::array<std::uint8_t, 1 + 2 * 66> stored{};
    std::size_t storedLength = 0;
    require(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, stored.data(), stored.size(),
                                            &storedLength) == 1);
    PublicKey publicKey;
    publicKey.type = type;
    publicKey.point = ecdsaPublicPoint(type, d.get(), ByteView(stored.data(), storedLength));
    return {std::move(key), std::move(publicKey)};
}

// --- Ed25519 ---

PublicKey ed25519PublicKey(const EVP_PKEY* key) {
    PublicKey publicKey;
    publicKey.type = KeyType::ed25519;
    publicKey.point.resize(32);
    std::size_t length = publicKey.point.size();
    // The length goes in as the buffer size and comes back as the number of bytes written, so both
    // the call and the final length are checked.
    require(EVP_PKEY_get_raw_public_key(key, publicKey.point.data(), &length) == 1 && length == 32);
    return publicKey;
}

base::EvpPkeyPtr ed25519FromSeed(ByteView seed) {
    require(seed.size() == 32);
    // OpenSSL derives the public half from the seed, which lets parseOpenSSH compare it with the
    // stored copies.
    base::EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    require(key != nullptr);
    return key;
}

// --- DER keys (PKCS#1, PKCS#8, SEC 1) ---

ParsedPrivateKey checkedKey(base::EvpPkeyPtr key) {
    // Every key OpenSSL decodes passes through here. The public key is worked out before the key
    // is moved into the result, because the local pointer is null after the move.
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA: {
            const RsaNumbers rsa = rsaNumbers(key.get());
            validateRsa(rsa);
            PublicKey publicKey = rsaPublicKey(rsa);
            return {std::move(key), std::move(publicKey)};
        }
        case EVP_PKEY_EC: return checkedEcdsaKey(std::move(key));
        case EVP_PKEY_ED25519: {
            PublicKey publicKey = ed25519PublicKey(key.get());
            return {std::move(key), std::move(publicKey)};
        }
        default: refuse();
    }
}

ParsedPrivateKey parseTypeSpecificDer(int type, const SecretBytes& der) {
    const unsigned char* cursor = der.data();
    base::EvpPkeyPtr key(d2i_PrivateKey_ex(type, nullptr, &cursor, static_cast<long>(der.size()), nullptr, nullptr));
    // The decoder moves the cursor past what it has read, so this refuses a body with extra bytes
    // after the key.
    require(key != nullptr && cursor == der.data() + der.size());
    // The label promised this type; a body that decodes to another kind of key is refused.
    require(EVP_PKEY_get_base_id(key.get()) == type);
    return checkedKey(std::move(key));
}

ParsedPrivateKey parsePkcs8Der(const SecretBytes& der) {
    const unsigned char* cursor = der.data();
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
    require(info != nullptr && cursor == der.data() + der.size());
    // The algorithm comes from the PKCS#8 structure itself, not from the PEM label, so checkedKey
    // decides whether that type is supported.
    base::EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
    require(key != nullptr);
    return checkedKey(std::move(key));
}

// --- OpenSSH "openssh-key-v1" ---

constexpr std::string_view opensshMagic{"openssh-key-v1\0", 15};

// The comment string, then padding bytes 1, 2, 3, ... to the end.
void checkCommentAndPadding(WireReader& reader) {
    ByteView comment;
    require(reader.readString(comment));
    const ByteView padding = reader.rest();
    // Padding of 01 02 03 passes and 01 02 02 does not; no padding at all passes too.
    for (std::size_t i = 0; i < padding.size(); ++i) require(padding[i] == static_cast<std::uint8_t>(i + 1));
}

ParsedPrivateKey parseOpenSSH(const SecretBytes& blob) {
    // The size is tested first because taking the first 15 bytes of a shorter blob would be out of
    // range.
    require(blob.size() >= opensshMagic.size() && base::asText(blob.span().first(opensshMagic.size())) == opensshMagic);
    WireReader outer(blob.span().subspan(opensshMagic.size()));
    std::string_view cipher;
    std::string_view kdf;
    ByteView kdfOptions;
    std::uint32_t keyCount = 0;
    ByteView publicBlob;
    ByteView privateBlock;
    // Reads follow the order of the container, and the closing empty() refuses bytes after the
    // private block.
    require(outer.readText(cipher) && outer.readText(kdf) && outer.readString(kdfOptions) &&
            outer.readUint32(keyCount) && outer.readString(publicBlob) && outer.readString(privateBlock) &&
            outer.empty());
    // An encrypted key would need a pass phrase; none is ever asked for.
    require(cipher == "none" && kdf == "none" && keyCount == 1);

    WireReader reader(privateBlock);
    std::uint32_t check1 = 0;
    std::uint32_t check2 = 0;
    std::string_view typeName;
    // The two check words must be equal; in an encrypted file a mismatch would mean a wrong pass
    // phrase, and here it means a damaged block.
    require(reader.readUint32(check1) && reader.readUint32(check2) && check1 == check2 && reader.readText(typeName));
    const auto type = keyTypeFromName(typeName);
    require(type.has_value());

    if (*type == KeyType::rsa) {
        ByteView n, e, d, iqmp, p, q;
        // The order is that of the OpenSSH format, with iqmp before the primes. It must be read to
        // reach p and q, even though its value is dropped.
        require(reader.readMpint(n) && reader.readMpint(e) && reader.readMpint(d) && reader.readMpint(iqmp) &&
                reader.readMpint(p) && reader.readMpint(q));
        checkCommentAndPadding(reader);
        RsaNumbers rsa;
        rsa.n = crypto::ossl::fromBytes(n, keyFailure);
        rsa.e = crypto::ossl::fromBytes(e, keyFailure);
        rsa.d = crypto::ossl::fromBytes(d, keyFailure);
        rsa.primes.push_back(crypto::ossl::fromBytes(p, keyFailure));
        rsa.primes.push_back(crypto::ossl::fromBytes(q, keyFailure));
        validateRsa(rsa);
        // The stored q^-1 mod p is not used: makeRsaKey computes every CRT value.
        base::EvpPkeyPtr key = makeRsaKey(rsa);
        PublicKey publicKey = rsaPublicKey(rsa);
        return {std::move(key), std::move(publicKey)};
    }
    if (*type == KeyType::ed25519) {
        ByteView publicHalf;
        ByteView secret;  // seed || public key
        require(reader.readString(publicHalf) && reader.readString(secret));
        // These sizes make the 32-byte slices and comparisons below stay in range.
        require(publicHalf.size() == 32 && secret.size() == 64);
        checkCommentAndPadding(reader);
        base::EvpPkeyPtr key = ed25519FromSeed(secret.first(32));
        PublicKey publicKey = ed25519PublicKey(key.get());
        // The file holds the public key twice, beside the secret and in its second half. Both
        // copies must equal the key derived from the seed.
        require(std::equal(publicHalf.begin(), publicHalf.end(), publicKey.point.begin()));
        require(std::equal(publicHalf.begin(), publicHalf.end(), secret.begin() + 32));
        return {std::move(key), std::move(publicKey)};
    }
    std::string_view curve;
    ByteView point;
    ByteView scalar;
    // Whatever type remains is handled as ECDSA. The curve is named a second time inside the block
    // and has to agree with the key type.
    require(reader.readText(curve) && curve == curveIdentifier(*type) && reader.readString(point) &&
            reader.readMpint(scalar));
    checkCommentAndPadding(reader);
    require(isValidCurvePoint(*type, point));
    const auto d = crypto::ossl::fromBytes(scalar, keyFailure);
    PublicKey publicKey;
    publicKey.type = *type;
    // The scalar is checked against the stored point before the key is built, and the derived
    // point is the one that goes into the key.
    publicKey.point = ecdsaPublicPoint(*type, d.get(), point);
    Params params;
    params.text(OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(curveNid(*type)));
    params.number(OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    params.octets(OSSL_PKEY_PARAM_PUB_KEY, publicKey.point);
    base::EvpPkeyPtr key = params.build("EC", EVP_PKEY_KEYPAIR);
    return {std::move(key), std::move(publicKey)};
}

}  // namespace

std::optional<PemBlock> decodePem(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view end = "-----END ";
    constexpr std::string_view dashes = "-----";
    std::string_view rest;
    if (text.starts_with(begin)) {
        rest = text.substr(begin.size());
    } else {
        const std::size_t at = text.find("\n-----BEGIN ");
        if (at == std::string_view::npos) return std::nullopt;
        // The 1 skips the newline that was matched in front of the marker. Text before the block
        // is ignored, but only the first marker found is tried: if that block is malformed, no
        // later one is looked for.
        rest = text.substr(at + 1 + begin.size());
    }
    Line typeLine = getLine(rest);
    if (!typeLine.text.ends_with(dashes)) return std::nullopt;
    PemBlock block;
    // "RSA PRIVATE KEY-----" becomes the label "RSA PRIVATE KEY".
    block.label = std::string(typeLine.text.substr(0, typeLine.text.size() - dashes.size()));
    rest = typeLine.rest;

    bool headers = false;
    while (true) {
        if (rest.empty()) return std::nullopt;
        const Line line = getLine(rest);
        const std::size_t colon = line.text.find(':');
        // A colon marks a header, as base64 has none. The line that ends the loop is not consumed,
        // so it is still part of the body; a blank separator line disappears with the other white
        // space below.
        if (colon == std::string_view::npos) break;
        headers = true;
        // A header such as "Proc-Type: 4,ENCRYPTED" only sets the flag; the body is still decoded,
        // and parsePrivateKeyFile does the refusing.
        if (trimSpace(line.text.substr(0, colon)) == "Proc-Type" &&
            trimSpace(line.text.substr(colon + 1)).find("ENCRYPTED") != std::string_view::npos)
            block.encrypted = true;
        rest = line.rest;
    }

    std::size_t bodyEnd = 0;
    std::size_t trailerStart = 0;
    // An END line straight after the BEGIN line means an empty body, with no newline left in front
    // of it to search for. After headers this shortcut does not apply, so a line must stand
    // between them and the END line.
    if (!headers && rest.starts_with(end)) {
        trailerStart = end.size();
    } else {
        bodyEnd = rest.find("\n-----END ");
        if (bodyEnd == std::string_view::npos) return std::nullopt;
        trailerStart = bodyEnd + 1 + end.size();
    }
    const std::string_view trailer = rest.substr(trailerStart);
    const std::string expectedTrailer = block.label + std::string(dashes);
    // The END label must repeat the BEGIN label, and only spaces or tabs may follow on that line.
    // Later lines are not looked at.
    if (!trailer.starts_with(expectedTrailer)) return std::nullopt;
    if (!getLine(trailer.substr(expectedTrailer.size())).text.empty()) return std::nullopt;

    // Sized for the whole body, which is enough because dropping white space can only shorten it;
    // only the first length bytes are decoded.
    SecretBytes base64(bodyEnd);
    std::size_t length = 0;
    for (const char c : rest.substr(0, bodyEnd))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64[length++] = static_cast<std::uint8_t>(c);
    if (!base::decodeBase64(base64.view().substr(0, length), block.body)) return std::nullopt;
    return block;
}

ParsedPrivateKey parsePrivateKeyFile(ByteView file) {
    const auto block = decodePem(base::asText(file));
    require(block.has_value() && !block->encrypted);
    // Labels must match exactly, so "ENCRYPTED PRIVATE KEY" matches none of the four and is
    // refused at the end.
    if (block->label == "OPENSSH PRIVATE KEY") return parseOpenSSH(block->body);
    if (block->label == "RSA PRIVATE KEY") return parseTypeSpecificDer(EVP_PKEY_RSA, block->body);
    if (block->label == "EC PRIVATE KEY") return parseTypeSpecificDer(EVP_PKEY_EC, block->body);
    if (block->label == "PRIVATE KEY") return parsePkcs8Der(block->body);
    refuse();
}

}  // namespace velthor::core::archive::ssh
