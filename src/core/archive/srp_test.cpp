/*
 * Tests the SRP arithmetic in two ways. The group-independent functions are run with the published
 * 1024-bit SHA-1 vectors, and the power routine with its edge values. The sign-in itself is tested
 * through the exported call: a list of accepted and refused requests goes both to it and to a
 * Python script, and the answers must agree word for word. Further tests fix the layout of the
 * response and the strictness of the JSON reading.
 */
#include "core/archive/srp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/archive/test_support.hpp"

namespace velthor::core::archive::srp {
namespace {

using testing::callExport;
using testing::ScratchDirectory;

// Gives whole bytes without leading zero bytes: 1 becomes "01" and 0 becomes the empty text. The
// edge tests below compare with these forms.
std::string hexOf(const BIGNUM* n) { return base::encodeHex(crypto::ossl::toBytes(n)); }

// With raw null, BN_hex2bn allocates the number, and the returned pointer takes ownership. Spaces
// are removed first because parsing would stop at one.
base::SecretBignumPtr bignumFromHex(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    BIGNUM* raw = nullptr;
    EXPECT_GT(BN_hex2bn(&raw, text.c_str()), 0);
    return base::SecretBignumPtr(raw);
}

// Has the signature of Hash, so that multiplier and scrambler can run with SHA-1 in place of the
// sign-in hash.
SecretBytes sha1(std::initializer_list<ByteView> parts) {
    const base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
    for (const ByteView part : parts) EVP_DigestUpdate(context.get(), part.data(), part.size());
    SecretBytes digest(20);
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

Bytes fromHexText(std::string_view text) { return base::decodeHex(text).value(); }

// Brings a printed vector into the form of hexOf. The two differ for a number with an odd count of
// digits, where this gives "5" and hexOf "05"; none of the vectors compared here starts with a 0
// digit.
std::string lower(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (text.size() > 1 && text[0] == '0') text.erase(0, 1);
    return text;
}

// RFC 5054 appendix B: the 1024-bit group of appendix A, g = 2, SHA-1.
TEST(SRPArithmetic, RFC5054AppendixB) {
    // The spaces must go before makeGroup sees the text, since it demands that every character is
    // read as a digit.
    const Group group = makeGroup(
        lower("EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 "
              "D692C6E0 E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 "
              "C529F566 660E57EC 68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3"),
        2);
    const std::string identity = "alice";
    const std::string password = "password123";
    const Bytes salt = fromHexText("BEB25379D1A8581EB5A727673A2441EE");

    // x is H(salt, H(identity ":" password)). The joined string is a temporary that lives until
    // the end of this statement, which is long enough for sha1 to read it.
    const SecretBytes inner = sha1({base::asBytes(identity + ":" + password)});
    const base::SecretBignumPtr x = crypto::ossl::fromBytes(sha1({salt, inner}), crypto::CoreCryptoErrorCode::invalidSrp);
    EXPECT_EQ(hexOf(x.get()), lower("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));

    // Both N and the padded g are 128 bytes long in this group, so a missing padding of g = 2
    // would change k.
    const base::SecretBignumPtr k = multiplier(group, &sha1);
    EXPECT_EQ(hexOf(k.get()), lower("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));

    const base::SecretBignumPtr v = srpPower(group.g.get(), x.get(), group.N.get());
    EXPECT_EQ(hexOf(v.get()),
              lower("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 "
                    "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 "
                    "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 "
                    "DB2BE315 E2099AFB"));

    const auto a = bignumFromHex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    const auto b = bignumFromHex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");

    // The steps build on each other: a wrong A also spoils u and S. As EXPECT lets the test go on,
    // the first mismatch reported is the one to look at.
    const base::SecretBignumPtr A = srpPower(group.g.get(), a.get(), group.N.get());
    EXPECT_EQ(hexOf(A.get()),
              lower("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B "
                    "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 "
                    "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 "
                    "72FAC47B 0769447B"));

    // B = k*v + g^b mod N, the server's side, from the same pieces.
    const base::SecretBignumPtr gb = srpPower(group.g.get(), b.get(), group.N.get());
    // The sign-in code has no server side, so B is put together here with plain OpenSSL calls. The
    // context can be freed by hand because no statement in between leaves the test.
    base::SecretBignumPtr B(BN_new());
    BN_CTX* context = BN_CTX_new();
    base::SecretBignumPtr kv(BN_new());
    BN_mod_mul(kv.get(), k.get(), v.get(), group.N.get(), context);
    BN_mod_add(B.get(), kv.get(), gb.get(), group.N.get(), context);
    BN_CTX_free(context);
    EXPECT_EQ(hexOf(B.get()),
              lower("BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 "
                    "5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE "
                    "7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 "
                    "A8E3FB00 4B117B58"));

    const base::SecretBignumPtr u = scrambler(group, A.get(), B.get(), &sha1);
    EXPECT_EQ(hexOf(u.get()), lower("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));

    // S is the last link: it needs the right k, B and u, and an exponent a + u * x that was not
    // reduced.
    const base::SecretBignumPtr S = premaster(group, k.get(), B.get(), a.get(), u.get(), x.get());
    EXPECT_EQ(hexOf(S.get()),
              lower("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C "
                    "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB "
                    "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE "
                    "8A469FFE CA686E5A"));
}

// With a null argument OpenSSL allocates the prime, and expected then owns it. This compares the
// typed-in digits with the library's own constant; 1024 digits make 512 bytes.
TEST(SRPArithmetic, PrimeIsRFC3526Group4096) {
    base::SecretBignumPtr expected(BN_get_rfc3526_prime_4096(nullptr));
    EXPECT_EQ(hexOf(signInGroup().N.get()), hexOf(expected.get()));
    EXPECT_EQ(signInPrimeText().size(), 1024u);
    EXPECT_EQ(signInGroup().length, 512u);
}

// Covers the branches of srpPower that random requests hardly ever reach: an exponent of 0, a base
// that is or becomes 0, the limit on the exponent's width, and an even modulus.
TEST(SRPArithmetic, PowerEdges) {
    const BIGNUM* N = signInGroup().N.get();
    const auto five = bignumFromHex("5");
    const auto zero = bignumFromHex("0");
    EXPECT_EQ(hexOf(srpPower(five.get(), zero.get(), N).get()), "01");
    EXPECT_EQ(hexOf(srpPower(zero.get(), five.get(), N).get()), "");
    EXPECT_EQ(hexOf(srpPower(N, five.get(), N).get()), "") << "a base of N reduces to 0";
    // 128 digits of f are 2^512 - 1, the largest exponent allowed. tooLong is 2^512, one more, and
    // must be refused.
    const auto largest = bignumFromHex(std::string(128, 'f'));  // 512 bits
    const auto tooLong = bignumFromHex("1" + std::string(128, '0'));  // 513 bits
    EXPECT_NO_THROW(srpPower(five.get(), largest.get(), N));
    EXPECT_THROW(srpPower(five.get(), tooLong.get(), N), crypto::CoreCryptoError);
    const auto even = bignumFromHex("100");
    EXPECT_THROW(srpPower(five.get(), five.get(), even.get()), crypto::CoreCryptoError);
    EXPECT_EQ(hexOf(srpInteger("00ff", 4).get()), "ff");
}

// --- The sign-in variant against the independent oracle ---

std::string b64(ByteView bytes) { return base::encodeBase64(bytes); }

// The name only labels a failure. The json must not contain a line break, because the script gets
// one request per line.
struct Request {
    std::string name;
    std::string json;
    bool passes;
};

std::string publicRequest(ByteView secret) { return R"({"op":"public","secretA":")" + b64(secret) + R"("})"; }

std::string proofRequest(ByteView secret, const std::string& A, const std::string& B, const std::string& x,
                         ByteView salt, const std::string& identity) {
    return R"({"op":"proof","secretA":")" + b64(secret) + R"(","sharedA":")" + A + R"(","sharedB":")" + B +
           R"(","srpX":")" + x + R"(","salt":")" + b64(salt) + R"(","identity":")" + identity + R"("})";
}

// Cuts off the 12 characters before the digits and the 2 after them, hence the 14. On a refused
// request the test is marked as failed and the text is empty.
std::string sharedAOf(ByteView secret) {
    const auto response = callExport(&VelthorCryptoSRP, publicRequest(secret));
    EXPECT_TRUE(response);
    if (!response) return "";
    const std::string text = testing::text(*response);
    return text.substr(12, text.size() - 14);  // {"sharedA":"..."}
}

// Works on a fresh copy, as the group's N is shared and constant. For the small values used here
// the sum still has 1024 digits, so a refusal comes from the check of the reduced B and not from
// the length limit.
std::string addToPrime(unsigned long value) {
    const auto sum = bignumFromHex(std::string(signInPrimeText()));
    BN_add_word(sum.get(), value);
    return hexOf(sum.get());
}

// Builds the list for the comparison with the script. The fixed seed gives the same sequence of
// random numbers on every run, so a failing case can be repeated.
std::vector<Request> requests() {
    std::mt19937_64 random(0x5e11ab1e);
    const auto randomBytes = [&](std::size_t count) {
        Bytes out(count);
        for (auto& b : out) b = static_cast<std::uint8_t>(random());
        return out;
    };
    // srpInteger refuses 0, so a text of zeros only gets a 1 as its last digit: "000" becomes
    // "001".
    const auto randomHex = [&](std::size_t digits) {
        std::string text;
        for (std::size_t i = 0; i < digits; ++i) text += "0123456789abcdef"[random() % 16];
        if (text.find_first_not_of('0') == std::string::npos) text.back() = '1';
        return text;
    };
    // The array also holds the terminator as a 65th element; the remainder of 64 keeps the index
    // from reaching it.
    const auto randomIdentity = [&] {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string text;
        for (int i = 0; i < 43; ++i) text += alphabet[random() % 64];
        return text;
    };

    std::vector<Request> out;
    for (int i = 0; i < 12; ++i) {
        const Bytes secret = randomBytes(32);
        out.push_back({"random public", publicRequest(secret), true});
        // The compiler may choose the order in which these arguments draw random numbers, so two
        // builds can produce different proofs. That does not matter, since both sides are given
        // the same finished text.
        out.push_back({"random proof",
                       proofRequest(secret, sharedAOf(secret), randomHex(1 + random() % 1024),
                                    randomHex(1 + random() % 64), randomBytes(1 + random() % 64), randomIdentity()),
                       true});
    }

    // These values form a valid request. Most cases below change one of them and keep the rest, so
    // that a refusal points to that one change.
    const Bytes secret = randomBytes(32);
    const std::string A = sharedAOf(secret);
    const std::string B = randomHex(1024);
    const std::string x = randomHex(64);
    const Bytes salt = randomBytes(16);
    const std::string id = randomIdentity();
    // Adds a case of either op, despite its name: several cases below are "public" requests.
    const auto proof = [&](const std::string& name, const std::string& json, bool passes) {
        out.push_back({name, json, passes});
    };
    Bytes leadingZeros = randomBytes(32);
    leadingZeros[0] = leadingZeros[1] = leadingZeros[2] = 0;
    proof("secret with leading zero bytes", proofRequest(leadingZeros, sharedAOf(leadingZeros), B, x, salt, id), true);
    proof("secret of 31 bytes", publicRequest(randomBytes(31)), false);
    proof("secret of 33 bytes", publicRequest(randomBytes(33)), false);
    proof("all-zero secret", publicRequest(Bytes(32, 0)), false);
    proof("x with leading zeros", proofRequest(secret, A, B, "000" + x.substr(3), salt, id), true);
    // An A of fewer than 1024 digits, padded with zeros to 1024, still passes.
    Bytes shortSecret = randomBytes(32);
    // N lies just below 2^4096, so about one A in 16 has a leading zero digit. The loop draws new
    // secrets until that happens, and assigns shortSecret inside the call so that it still belongs
    // to shortA.
    std::string shortA = sharedAOf(shortSecret);
    while (shortA.size() == 1024) shortA = sharedAOf(shortSecret = randomBytes(32));
    proof("A with leading zeros", proofRequest(shortSecret, std::string(1024 - shortA.size(), '0') + shortA, B, x, salt, id), true);
    proof("x of 65 digits", proofRequest(secret, A, B, x + "1", salt, id), false);
    proof("x of 0", proofRequest(secret, A, B, "0", salt, id), false);
    proof("empty B", proofRequest(secret, A, "", x, salt, id), false);
    // One digit is replaced rather than added, so the length stays 64 and only the upper-case
    // letter is at fault.
    proof("upper-case digit in x", proofRequest(secret, A, B, "A" + x.substr(1), salt, id), false);
    proof("B of 1025 digits", proofRequest(secret, A, "1" + B, x, salt, id), false);
    // The number is still the right A for this secret; just the count of digits is too high.
    proof("A of 1025 digits", proofRequest(secret, "0" + std::string(1024 - A.size(), '0') + A, B, x, salt, id), false);
    proof("B of 1", proofRequest(secret, A, "1", x, salt, id), false);
    // N, N + 1 and N + 2 reduce to 0, 1 and 2. The first two must be refused and the third
    // accepted, just like the small B of 1 and 2.
    proof("B equal to N", proofRequest(secret, A, addToPrime(0), x, salt, id), false);
    proof("B equal to N + 1", proofRequest(secret, A, addToPrime(1), x, salt, id), false);
    proof("B equal to N + 2", proofRequest(secret, A, addToPrime(2), x, salt, id), true);
    proof("B of 2", proofRequest(secret, A, "2", x, salt, id), true);
    proof("salt of 0 bytes", proofRequest(secret, A, B, x, Bytes(), id), false);
    proof("salt of 64 bytes", proofRequest(secret, A, B, x, randomBytes(64), id), true);
    proof("salt of 65 bytes", proofRequest(secret, A, B, x, randomBytes(65), id), false);
    proof("identity of 42 characters", proofRequest(secret, A, B, x, salt, id.substr(1)), false);
    proof("identity of 44 characters", proofRequest(secret, A, B, x, salt, id + "a"), false);
    // The first character is swapped and the length kept at 43, so these two cases test the
    // alphabet alone.
    proof("identity with =", proofRequest(secret, A, B, x, salt, "=" + id.substr(1)), false);
    proof("identity with +", proofRequest(secret, A, B, x, salt, "+" + id.substr(1)), false);
    // Each value is well formed here, so only the comparison of A with the one derived from the
    // secret can refuse it.
    proof("A of another secret", proofRequest(secret, sharedAOf(randomBytes(32)), B, x, salt, id), false);
    proof("unknown op", R"({"op":"Proof"})", false);
    proof("absent op", R"({"secretA":")" + b64(secret) + R"("})", false);
    return out;
}

TEST(SRPSignIn, MatchesIndependentOracle) {
    if (!testing::haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::vector<Request> cases = requests();
    std::string input;
    for (const auto& c : cases) input += c.json + "\n";
    testing::writeFile(scratch.file("requests"), input);
    const std::string oracle = VELTHOR_SOURCE_DIR "/src/core/archive/srp_oracle.py";
    // The script reads the requests from standard input and writes its answers to standard output.
    // A non-zero status stops the test, since the answers could then be incomplete.
    ASSERT_EQ(std::system(("python3 " + testing::shellQuote(oracle) + " <" + testing::shellQuote(scratch.file("requests")) +
                           " >" + testing::shellQuote(scratch.file("answers")))
                              .c_str()),
              0);
    std::vector<std::string> answers;
    std::istringstream lines(testing::readFile(scratch.file("answers")));
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    // This has to be an ASSERT, because the loop below indexes answers by the position of the
    // case.
    ASSERT_EQ(answers.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto ours = callExport(&VelthorCryptoSRP, cases[i].json);
        // The expected outcome is checked apart from the script's answer; otherwise a request that
        // both sides wrongly refuse or accept would go unnoticed.
        EXPECT_EQ(ours.has_value(), cases[i].passes) << cases[i].name;
        // A refused request counts as the text "error", which is what the script has to print for
        // it.
        EXPECT_EQ(ours ? testing::text(*ours) : "error", answers[i]) << cases[i].name;
    }
}

TEST(SRPSignIn, SameRequestSameResponseAndProofShape) {
    const Bytes secret(32, 7);
    const std::string A = sharedAOf(secret);
    EXPECT_EQ(A.find_first_not_of("0123456789abcdef"), std::string::npos);
    // SRPPublic removes leading zeros, so the first digit can never be 0.
    EXPECT_NE(A[0], '0');
    // Uses short but valid values: the smallest B that is accepted, an x with an odd number of
    // digits, a salt of three bytes and an identity of 26 + 17 = 43 characters.
    const std::string request =
        proofRequest(secret, A, "2", "abc", Bytes{1, 2, 3}, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    const auto first = callExport(&VelthorCryptoSRP, request);
    const auto second = callExport(&VelthorCryptoSRP, request);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    const std::string text = testing::text(*first);
    // {"key":"<44>","clientHash":"<43>","serverHash":"<43>"}
    ASSERT_EQ(text.size(), 8 + 44 + 16 + 43 + 16 + 43 + 2) << text;
    // The offsets follow from the lengths: the key starts at 8 and ends at 8 + 44 = 52, clientHash
    // runs from 68 to 111, and serverHash starts at 127.
    EXPECT_EQ(text.substr(0, 8), R"({"key":")");
    EXPECT_EQ(text.substr(52, 16), R"(","clientHash":")");
    EXPECT_EQ(text.substr(111, 16), R"(","serverHash":")");
}

TEST(SRPSignIn, RequestFollowsStrictJSON) {
    const Bytes secret(32, 9);
    // In order: a member name in the wrong case, an unknown member, a member given twice, and a
    // second value after the document. Each must be refused although the rest of the request is
    // valid.
    for (const std::string& request : {
             R"({"Op":"public","secretA":")" + b64(secret) + R"("})",
             R"({"op":"public","secretA":")" + b64(secret) + R"(","extra":1})",
             R"({"op":"public","op":"public","secretA":")" + b64(secret) + R"("})",
             R"({"op":"public","secretA":")" + b64(secret) + R"("} {})",
         })
        EXPECT_FALSE(callExport(&VelthorCryptoSRP, request)) << request;
    // A null is accepted for a member and leaves the request valid here, since "public" does not
    // use the salt.
    EXPECT_TRUE(callExport(&VelthorCryptoSRP, R"({"op":"public","secretA":")" + b64(secret) + R"(","salt":null})"));
}

}  // namespace
}  // namespace velthor::core::archive::srp
