/*
 * Answers SRP client requests: a JSON document is decoded, dispatched on its op, and turned into
 * either the public value A or a proof made of a session key and two hashes. Numbers from the
 * request pass strict parsing before any arithmetic, and modular powers go through one fixed-width
 * routine. The multiplier and scrambler take the group and hash as arguments, so the same
 * arithmetic also runs with other parameters than those of the sign-in. A proof recomputes A from
 * the secret first, so nothing has to be kept between the two requests.
 */
#include "core/archive/srp.hpp"

#include <algorithm>
#include <array>

#include "crypto/hash.hpp"
#include "core/archive/bytes.hpp"
#include "schema/strict_json.hpp"

namespace velthor::core::archive::srp {
namespace {

constexpr auto srpFailure = crypto::CoreCryptoErrorCode::invalidSrp;
// Wide enough for the a + u * x of premaster: with all three at most 2^256 - 1, the sum is at most
// (2^256 - 1) * 2^256, which is below 2^512.
constexpr std::size_t exponentBytes = 64;  // 512 bits
constexpr unsigned long signInGenerator = 5;
constexpr std::size_t srpRequestLimit = 16384;

// Checks made through this helper share one error code, so the code does not tell a caller which
// of them failed.
void require(bool ok) { crypto::ossl::require(ok, srpFailure); }

constexpr std::string_view primeText =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f"
    "83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf6955817183995497cea956ae515d2261898fa0510"
    "15728e5a8aaac42dad33170d04507a33a85521abdf1cba64ecfb850458dbef0a8aea71575d060c7db3970f85a6e1e4c7"
    "abf5ae8cdb0933d71e8c94e04a25619dcee3d2261ad2ee6bf12ffa06d98a0864d87602733ec86a64521f2b18177b200c"
    "bbe117577a615d6c770988c0bad946e208e24fa074e5ab3143db5bfce0fd108e4b82d120a92108011a723c12a787e6d7"
    "88719a10bdba5b2699c327186af4e23c1a946834b6150bda2583e9ca2ad44ce8dbbbc2db04de8ef92e8efc141fbecaa6"
    "287c59474e6bc05d99b2964fa090c3a2233ba186515be7ed1f612970cee2d7afb81bdd762170481cd0069127d5b05aa9"
    "93b4ea988d8fddc186ffb7dc90a6c08f4df435c934063199ffffffffffffffff";

// BN_hex2bn reuses the number that raw points to, so value stays the owner throughout. The last
// byte of the copy is left as it was created and serves as the terminator.
base::SecretBignumPtr fromHex(std::string_view text) {
    base::SecretBignumPtr value = crypto::ossl::newBignum(srpFailure);
    BIGNUM* raw = value.get();
    // BN_hex2bn wants a terminated text; the copy may hold a secret.
    SecretBytes copy(text.size() + 1);
    std::copy(text.begin(), text.end(), copy.begin());
    // BN_hex2bn stops at the first character that is not a hex digit and returns how many it used.
    // Comparing that with the full length refuses a text that was read only in part.
    require(BN_hex2bn(&raw, reinterpret_cast<const char*>(copy.data())) == static_cast<int>(text.size()));
    return value;
}

// Lower-case hex text of a non-negative number without leading zeros ("0" for 0).
SecretBytes integerText(const BIGNUM* value) {
    const SecretBytes bytes = crypto::ossl::toSecretBytes(value);
    SecretBytes text(bytes.size() * 2);
    base::encodeHexInto(bytes, reinterpret_cast<char*>(text.data()));
    // Whole bytes give two digits each, so 5 arrives as "05" and leaves as "5". If no digit other
    // than 0 is found, a single "0" stands for the number.
    std::size_t skip = 0;
    while (skip < text.size() && text[skip] == '0') ++skip;
    if (skip == text.size()) return SecretBytes(std::string_view("0"));
    return SecretBytes(text.span().subspan(skip));
}

base::SecretBignumPtr word(unsigned long value) {
    base::SecretBignumPtr n = crypto::ossl::newBignum(srpFailure);
    require(BN_set_word(n.get(), value) == 1);
    return n;
}

// Checks length and alphabet only. The text is not decoded: SRPProof hashes its characters as they
// are.
bool isIdentity(std::string_view identity) {
    return identity.size() == 43 && std::all_of(identity.begin(), identity.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

}  // namespace

// Parts are joined without separators or lengths, so "ab","c" and "a","bc" give the same digest.
// Callers must therefore keep order and widths fixed wherever two parts could shift against each
// other.
SecretBytes hash(std::initializer_list<ByteView> parts) {
    crypto::Sha256 state;
    for (const ByteView part : parts) state.update(part);
    auto digest = state.finish();
    SecretBytes out(digest);
    // out has its own copy by now; the plain digest would otherwise stay behind in memory.
    base::secureWipe(digest.data(), digest.size());
    return out;
}

// The length comes from the value of N, not from its text, so leading zeros in hexN do not widen
// the padding. The caller vouches that N is prime and that the generator suits it.
Group makeGroup(std::string_view hexN, unsigned long generator) {
    Group group;
    group.N = fromHex(hexN);
    group.g = word(generator);
    group.length = static_cast<std::size_t>(BN_num_bytes(group.N.get()));
    return group;
}

// Built on the first call and shared from then on; the language makes this initialisation
// thread-safe. If building throws, the next call tries again.
const Group& signInGroup() {
    static const Group group = makeGroup(primeText, signInGenerator);
    return group;
}

std::string_view signInPrimeText() noexcept { return primeText; }

// The maximum counts characters, leading zeros included: with a maximum of 4, "00ff" is read as
// 255 while "000ff" is refused.
base::SecretBignumPtr srpInteger(std::string_view text, std::size_t maximum) {
    require(!text.empty() && text.size() <= maximum);
    // BN_hex2bn would also take a minus sign and upper-case digits, so this check is what keeps
    // both out.
    require(std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    base::SecretBignumPtr value = fromHex(text);
    require(!BN_is_zero(value.get()));
    return value;
}

// Going through hex text reuses the zero check of srpInteger. 32 bytes give exactly 64 digits, so
// leading zero bytes do no harm.
base::SecretBignumPtr srpSecret(ByteView secret) {
    require(secret.size() == 32);
    SecretBytes text(secret.size() * 2);
    base::encodeHexInto(secret, reinterpret_cast<char*>(text.data()));
    return srpInteger(text.view(), 64);
}

base::SecretBignumPtr srpPower(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus) {
    // The modulus must suit Montgomery arithmetic: odd and greater than 1.
    require(BN_is_odd(modulus) && !BN_is_one(modulus));
    const auto context = crypto::ossl::newContext(srpFailure);
    const base::BnMontCtxPtr montgomery(BN_MONT_CTX_new());
    require(montgomery != nullptr && BN_MONT_CTX_set(montgomery.get(), modulus, context.get()) == 1);

    base::SecretBignumPtr reduced = crypto::ossl::newBignum(srpFailure);
    // Brings the base into 0..modulus-1. A multiple of the modulus becomes 0 here and so reaches
    // the zero branch below.
    require(BN_nnmod(reduced.get(), base, modulus, context.get()) == 1);
    // This bound lets the exponent fit the 64 bytes after the leading 1. A longer one could not be
    // padded into that space, and a negative one would lose its sign there.
    require(!BN_is_negative(exponent) && BN_num_bits(exponent) <= static_cast<int>(exponentBytes * 8));

    // OpenSSL's constant-time exponentiation walks as many bits as the exponent
    // has words, so the exponent is lifted by 2^512 to a fixed 513 bits; the
    // extra factor base^(2^512) is divided out again.
    SecretBytes lifted(exponentBytes + 1);
    lifted[0] = 1;
    require(BN_bn2binpad(exponent, lifted.data() + 1, static_cast<int>(exponentBytes)) ==
            static_cast<int>(exponentBytes));
    const base::SecretBignumPtr liftedExponent = crypto::ossl::fromBytes(lifted, srpFailure);
    SecretBytes liftBytes(exponentBytes + 1);
    liftBytes[0] = 1;
    const base::SecretBignumPtr lift = crypto::ossl::fromBytes(liftBytes, srpFailure);

    base::SecretBignumPtr result = crypto::ossl::newBignum(srpFailure);
    // Zero has no inverse, so the division below could not work for it. The result is set
    // directly: 0 to the power 0 is 1, and 0 to any larger power is 0.
    if (BN_is_zero(reduced.get())) {
        require(BN_set_word(result.get(), BN_is_zero(exponent) ? 1 : 0) == 1);
    } else {
        base::SecretBignumPtr liftedPower = crypto::ossl::newBignum(srpFailure);
        base::SecretBignumPtr factor = crypto::ossl::newBignum(srpFailure);
        base::SecretBignumPtr inverse = crypto::ossl::newBignum(srpFailure);
        require(BN_mod_exp_mont_consttime(liftedPower.get(), reduced.get(), liftedExponent.get(), modulus,
                                          context.get(), montgomery.get()) == 1);
        require(BN_mod_exp_mont_consttime(factor.get(), reduced.get(), lift.get(), modulus, context.get(),
                                          montgomery.get()) == 1);
        // For an exponent of 3 this turns base^(2^512 + 3) back into base^3. The inverse exists
        // only if base and modulus share no factor, which a prime modulus guarantees for a
        // non-zero base; base 3 with modulus 15 fails here.
        require(BN_mod_inverse(inverse.get(), factor.get(), modulus, context.get()) != nullptr);
        require(BN_mod_mul(result.get(), liftedPower.get(), inverse.get(), modulus, context.get()) == 1);
    }
    // The result leaves as modulus-length bytes and is read back.
    const SecretBytes resultBytes =
        crypto::ossl::toPaddedBytes(result.get(), static_cast<std::size_t>(BN_num_bytes(modulus)), srpFailure);
    return crypto::ossl::fromBytes(resultBytes, srpFailure);
}

// A fixed width keeps the border between two padded values in one place. The limit of 1024 digits
// on A and B in SRPProof keeps them within the 512 bytes of the sign-in group.
SecretBytes pad(const Group& group, const BIGNUM* value) {
    return crypto::ossl::toPaddedBytes(value, group.length, srpFailure);
}

// N fills the group's length by itself, so only g needs padding: in the sign-in group, 511 zero
// bytes and then 05.
base::SecretBignumPtr multiplier(const Group& group, Hash hashFunction) {
    const Bytes n = crypto::ossl::toBytes(group.N.get());
    return crypto::ossl::fromBytes(hashFunction({n, pad(group, group.g.get())}), srpFailure);
}

base::SecretBignumPtr scrambler(const Group& group, const BIGNUM* A, const BIGNUM* B, Hash hashFunction) {
    return crypto::ossl::fromBytes(hashFunction({pad(group, A), pad(group, B)}), srpFailure);
}

// B - k * g^x leaves the server's g^b, so both sides reach the same S. B may exceed N, since
// BN_mod_sub reduces its result to 0..N-1: with N = 23, B = 3 and kv = 10 it gives 16.
base::SecretBignumPtr premaster(const Group& group, const BIGNUM* k, const BIGNUM* B, const BIGNUM* a, const BIGNUM* u,
                       const BIGNUM* x) {
    const auto context = crypto::ossl::newContext(srpFailure);
    const base::SecretBignumPtr v = srpPower(group.g.get(), x, group.N.get());
    base::SecretBignumPtr kv = crypto::ossl::newBignum(srpFailure);
    // This local does not hide the namespace of the same name, because a name before :: is looked
    // up among namespaces and types only.
    base::SecretBignumPtr base = crypto::ossl::newBignum(srpFailure);
    require(BN_mod_mul(kv.get(), k, v.get(), group.N.get(), context.get()) == 1);
    require(BN_mod_sub(base.get(), B, kv.get(), group.N.get(), context.get()) == 1);
    base::SecretBignumPtr exponent = crypto::ossl::newBignum(srpFailure);
    // The exponent is a plain integer sum. Reducing it modulo N would change the result, as powers
    // of g repeat with a divisor of N - 1, not with N.
    require(BN_mul(exponent.get(), u, x, context.get()) == 1);
    require(BN_add(exponent.get(), exponent.get(), a) == 1);
    return srpPower(base.get(), exponent.get(), group.N.get());
}

std::string SRPPublic(ByteView secret) {
    const Group& group = signInGroup();
    const base::SecretBignumPtr a = srpSecret(secret);
    const base::SecretBignumPtr A = srpPower(group.g.get(), a.get(), group.N.get());
    return std::string(integerText(A.get()).view());
}

// All inputs are checked before the first hash that goes into the result, so a refused request
// yields no partial proof.
SRPResult SRPProof(ByteView secret, std::string_view sharedA, std::string_view sharedB, std::string_view srpX,
                   ByteView salt, std::string_view identity) {
    const Group& group = signInGroup();
    const auto context = crypto::ossl::newContext(srpFailure);
    const base::SecretBignumPtr a = srpSecret(secret);
    const base::SecretBignumPtr A = srpInteger(sharedA, 1024);
    const base::SecretBignumPtr B = srpInteger(sharedB, 1024);
    const base::SecretBignumPtr x = srpInteger(srpX, 64);

    base::SecretBignumPtr reducedB = crypto::ossl::newBignum(srpFailure);
    require(BN_nnmod(reducedB.get(), B.get(), group.N.get(), context.get()) == 1);
    // The test uses the reduced value because 1024 digits leave room above N: N and N + 1 are
    // refused as 0 and 1, while N + 2 passes as 2.
    require(!BN_is_zero(reducedB.get()) && !BN_is_one(reducedB.get()));
    require(!salt.empty() && salt.size() <= 64);
    require(isIdentity(identity));

    // A proof is only made for the A that this secret yields.
    const base::SecretBignumPtr expectedA = srpPower(group.g.get(), a.get(), group.N.get());
    // Numbers are compared, not texts, so zeros in front of sharedA do not matter. An A of N or
    // more cannot match, as expectedA is below N.
    require(BN_cmp(expectedA.get(), A.get()) == 0);

    const base::SecretBignumPtr k = multiplier(group, &hash);
    const base::SecretBignumPtr u = scrambler(group, A.get(), B.get(), &hash);
    // With u = 0 the term u * x would drop out of the premaster exponent.
    require(!BN_is_zero(u.get()));
    const base::SecretBignumPtr S = premaster(group, k.get(), B.get(), a.get(), u.get(), x.get());

    SRPResult result;
    // The key is the hash of the hex text of S, not of its bytes, and without leading zeros: an S
    // of 10 is hashed as the one character "a".
    result.key = hash({integerText(S.get())});

    const Bytes nBytes = crypto::ossl::toBytes(group.N.get());
    // Here g is hashed as the single byte 05, unlike in multiplier, where it is padded to the
    // group's length.
    const std::uint8_t generatorByte = static_cast<std::uint8_t>(signInGenerator);
    SecretBytes hng = hash({nBytes});
    const SecretBytes hg = hash({ByteView(&generatorByte, 1)});
    for (std::size_t i = 0; i < hng.size(); ++i) hng[i] ^= hg[i];
    const SecretBytes hIdentity = hash({base::asBytes(identity)});
    // A and B go into the proof hashes at their natural length, while scrambler pads them. Mixing
    // up the two forms changes the hashes only when a value has leading zero bytes, so the mistake
    // would rarely show.
    const Bytes aBytes = crypto::ossl::toBytes(A.get());
    const Bytes bBytes = crypto::ossl::toBytes(B.get());
    const SecretBytes m1 = hash({hng, hIdentity, salt, aBytes, bBytes, result.key});
    // m2 covers m1 and the key, so it must come after both. It is the answer expected from a
    // server that holds the same key.
    const SecretBytes m2 = hash({aBytes, m1, result.key});
    result.clientHash = base::encodeBase64(m1, base::Base64Form::urlUnpadded);
    result.serverHash = base::encodeBase64(m2, base::Base64Form::urlUnpadded);
    return result;
}

namespace {

// A "public" request needs only op and secretA. Members left out stay empty, and for a "proof" the
// checks in SRPProof refuse them.
struct SRPRequest {
    std::string op;
    SecretBytes secretA;
    std::string sharedA;
    std::string sharedB;
    schema::strictjson::SecretText srpX;
    SecretBytes salt;
    std::string identity;

    static constexpr auto jsonMembers() {
        using schema::strictjson::member;
        return std::make_tuple(member("op", &SRPRequest::op), member("secretA", &SRPRequest::secretA),
                               member("sharedA", &SRPRequest::sharedA), member("sharedB", &SRPRequest::sharedB),
                               member("srpX", &SRPRequest::srpX), member("salt", &SRPRequest::salt),
                               member("identity", &SRPRequest::identity));
    }
};

void append(SecretBytes& out, std::string_view text) { out.append(base::asBytes(text)); }

}  // namespace

SecretBytes handleSRPRequest(std::string_view request) {
    SRPRequest decoded;
    schema::strictjson::decode(request, &decoded, srpRequestLimit, false);
    SecretBytes response;
    if (decoded.op == "public") {
        const std::string sharedA = SRPPublic(decoded.secretA);
        // The values are put between quotes without escaping, which holds because hex and base64
        // contain neither quotes nor backslashes.
        append(response, R"({"sharedA":")");
        append(response, sharedA);
        append(response, R"("})");
        return response;
    }
    // Every op other than "public" must be exactly "proof"; an absent op or "Proof" fails here.
    require(decoded.op == "proof");
    const SRPResult result = SRPProof(decoded.secretA, decoded.sharedA, decoded.sharedB, decoded.srpX.view(),
                                      decoded.salt, decoded.identity);
    // The key is encoded straight into a SecretBytes buffer, not into a plain string: 32 bytes
    // become 44 characters. It uses the standard alphabet with padding, unlike the two hashes.
    SecretBytes key(base::base64Length(result.key.size(), base::Base64Form::standardPadded));
    base::encodeBase64Into(result.key, base::Base64Form::standardPadded, reinterpret_cast<char*>(key.data()));
    // Members in this order: "key", "clientHash", "serverHash".
    append(response, R"({"key":")");
    response.append(key);
    append(response, R"(","clientHash":")");
    append(response, result.clientHash);
    append(response, R"(","serverHash":")");
    append(response, result.serverHash);
    append(response, R"("})");
    return response;
}

}  // namespace velthor::core::archive::srp
