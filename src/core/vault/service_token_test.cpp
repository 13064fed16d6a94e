/*
 * Tests the token reader and the SRP documents, mostly by changing one member of a valid document.
 * A document from tokenDocument is altered by with, wrapped by tokenText in the prefix and
 * base64url, and handed to reads, which turns the outcome into a boolean. A refused row therefore
 * differs from a good token in the point it names. The SRP test writes requests, reads them back
 * as JSON, and feeds hand-written answers to the proof reader.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/vault/errors.hpp"
#include "core/vault/service_token.hpp"

namespace velthor::core::vault {
namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// "extra" and the "kty" inside "muk" are members the reader does not use, so each token built from
// this document also shows that unknown members are ignored.
NativeValue tokenDocument() {
    return NativeValue(NativeValue::Object{
        {"deviceUuid", "abcdefghijklmnopqrstuvwxyz"},
        {"email", "robot@example.com"},
        {"muk", NativeValue(NativeValue::Object{{"k", encodeBase64URL(Bytes(32, 9))}, {"kty", "oct"}})},
        {"secretKey", "A3-ABCDEF-GHJKLM-NPQRS-TVWXY-Z2345-6789A"},
        {"signInAddress", "my.1password.com"},
        {"srpX", "0abc"},
        {"extra", NativeValue(NativeValue::Array{1, 2})},
    });
}

// A null value removes the member instead of storing JSON null, so with("srpX", nullptr) gives a
// document without "srpX".
NativeValue with(std::string_view key, NativeValue value) {
    NativeValue document = tokenDocument();
    if (value.isNull()) {
        document.mutableObject()->erase(std::string(key));
    } else {
        (*document.mutableObject())[std::string(key)] = std::move(value);
    }
    return document;
}

std::string tokenText(const NativeValue& document) {
    return "ops_" + encodeBase64URL(bytes(writeNativeValue(document)));
}

// A refusal must carry invalidToken. Another exception type, such as a NativeJSONError that
// readServiceToken let through, is not caught and fails the calling test.
bool reads(std::string_view token, SignInAddresses accepted = SignInAddresses::service) {
    try {
        (void)readServiceToken(bytes(token), accepted);
        return true;
    } catch (const protocol::OnePasswordError& error) {
        EXPECT_EQ(error.code(), protocol::OnePasswordErrorCode::invalidToken);
        return false;
    }
}

TEST(ServiceToken, ReadsTheSixMembers) {
    const ServiceToken token = readServiceToken(bytes(tokenText(tokenDocument())));
    EXPECT_EQ(token.deviceUuid, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(token.email, "robot@example.com");
    // The key stays base64url text in the token, so it is decoded here to compare it with the 32
    // bytes of value 9.
    EXPECT_EQ(decodeBase64URL(token.muk.k, 32), Bytes(32, 9));
    EXPECT_EQ(token.secretKey, "A3-ABCDEF-GHJKLM-NPQRS-TVWXY-Z2345-6789A");
    EXPECT_EQ(token.signInAddress, "my.1password.com");
    EXPECT_EQ(token.srpX, "0abc");
}

TEST(ServiceToken, TableOfAcceptedAndRefusedTokens) {
    const std::string valid = tokenText(tokenDocument());
    // Standard alphabet with padding: the same JSON re-encoded.
    std::string standard = "ops_" + encodeBase64(bytes(writeNativeValue(tokenDocument())));

    const auto padded = [](std::string text) {
        // The four prefix characters are not part of the base64 and are left out of the count. An
        // encoded part of 4n + 2 characters gets two "=", one of 4n + 3 gets one.
        while ((text.size() - 4) % 4 != 0) {
            text += "=";
        }
        return text;
    };
    // A valid token of exactly 16384 bytes (an ignored member fills it up), and
    // the same with one "=" more, which only its size refuses.
    const std::size_t base = tokenText(with("pad", "")).size();
    std::string limit;
    // Three JSON bytes make four characters, so the room left times 3/4 estimates the filler;
    // starting 4 lower keeps the first try short of the limit. The loop then adds a byte at a time
    // until 12285 JSON bytes give 16380 characters, which with the prefix make 16384.
    for (std::size_t filler = (16384 - base) * 3 / 4 - 4; limit.size() < 16384; ++filler) {
        limit = tokenText(with("pad", std::string(filler, 'x')));
    }
    struct Case {
        std::string name;
        std::string token;
        bool accepted;
    };
    // If the filler loop overshot, the 16384 row would get a text without the prefix and fail, so
    // a wrong length cannot go unnoticed.
    const std::vector<Case> cases = {
        {"valid", valid, true},
        {"padded", padded(valid), true},
        {"standard alphabet", standard, true},
        {"prefix upper case", "OPS_" + valid.substr(4), false},
        {"only the prefix", "ops_", false},
        {"character outside both alphabets", valid + "*", false},
        {"not UTF-8", valid + "\xC3", false},
        {"16384 bytes", limit.size() == 16384 ? limit : std::string("wrong size"), true},
        {"16385 bytes", limit + "=", false},
        {"srpX missing", tokenText(with("srpX", nullptr)), false},
        {"muk a text", tokenText(with("muk", "k")), false},
        {"muk without k", tokenText(with("muk", NativeValue(NativeValue::Object{{"kty", "oct"}}))), false},
        {"email a number", tokenText(with("email", 5)), false},
        {"address with port", tokenText(with("signInAddress", "my.1password.com:443")), false},
        {"address with capital", tokenText(with("signInAddress", "My.1password.com")), false},
        {"address in another domain", tokenText(with("signInAddress", "my.1password.com.evil.com")), false},
        {"address with scheme", tokenText(with("signInAddress", "https://my.1password.com")), false},
        {"address trailing dot", tokenText(with("signInAddress", "my.1password.com.")), false},
        {"address bare domain", tokenText(with("signInAddress", "1password.com")), false},
        {"address label hyphen", tokenText(with("signInAddress", "-my.1password.com")), false},
        {"address multi-label", tokenText(with("signInAddress", "team-a.b2.1password.eu")), true},
        {"address canada", tokenText(with("signInAddress", "my.1password.ca")), true},
        {"device 25", tokenText(with("deviceUuid", std::string(25, 'a'))), false},
        {"device 27", tokenText(with("deviceUuid", std::string(27, 'a'))), false},
        {"device with hyphen", tokenText(with("deviceUuid", std::string(25, 'a') + "-")), false},
        {"email 320 bytes", tokenText(with("email", std::string(320, 'e'))), true},
        {"email 321 bytes", tokenText(with("email", std::string(321, 'e'))), false},
        {"email empty", tokenText(with("email", "")), false},
        {"srpX upper case reads", tokenText(with("srpX", "0ABC")), true},
        {"not an object", "ops_" + encodeBase64URL(bytes("[1]")), false},
        {"not JSON", "ops_" + encodeBase64URL(bytes("{")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reads(c.token), c.accepted) << c.name;
    }
}

// A local server's address ("localhost:<port>") is read only where the caller
// accepts it (a demo bundle); everywhere else a port fails the address check.
TEST(ServiceToken, ALocalSignInAddressOnlyWhereAccepted) {
    // The same token is read under both settings, and each has its own expected result.
    struct Case {
        std::string address;
        bool service;
        bool serviceOrLocal;
    };
    // 65535 and 65536 sit on either side of the port limit. The last row shows that serviceOrLocal
    // adds local addresses without dropping the service's own.
    const std::vector<Case> cases = {
        {"localhost:8443", false, true},
        {"localhost:1", false, true},
        {"localhost:65535", false, true},
        {"localhost:65536", false, false},
        {"localhost:0", false, false},
        {"localhost:0443", false, false},
        {"localhost", false, false},
        {"localhost:", false, false},
        {"localhost:+443", false, false},
        {"localhost:443/", false, false},
        {"LOCALHOST:443", false, false},
        {"example.com:443", false, false},
        {"a.localhost:443", false, false},
        {"127.0.0.1:443", false, false},
        {"my.1password.com:443", false, false},
        {"my.1password.com", true, true},
    };
    for (const auto& c : cases) {
        const std::string token = tokenText(with("signInAddress", c.address));
        EXPECT_EQ(reads(token, SignInAddresses::service), c.service) << c.address;
        EXPECT_EQ(reads(token, SignInAddresses::serviceOrLocal), c.serviceOrLocal) << c.address;
    }
    EXPECT_FALSE(reads(tokenText(with("signInAddress", "localhost:8443"))));  // the default: the service only
}

TEST(SRPDocuments, InputLeavesAbsentMembersOutAndProofIsRead) {
    // Bytes of 0xFB encode to "+/v7" groups, which use both characters that differ between the
    // alphabets; the url alphabet would give "-_v7" and fail the comparison below.
    SRPInput input{.op = "public", .secretA = SecretBytes(ByteView(Bytes(32, 0xFB)))};
    const NativeValue written = readNativeValue(writeSRPInput(input).span());
    // Comparing the whole object proves that absent members are left out, not written as null.
    EXPECT_EQ(written, NativeValue(NativeValue::Object{{"op", "public"}, {"secretA", encodeBase64(Bytes(32, 0xFB))}}));
    // "op" is still "public" here: the writer goes by which members are set and does not look at
    // the operation.
    input.salt = Bytes{1, 2, 3};
    input.identity = "id";
    const NativeValue proof = readNativeValue(writeSRPInput(input).span());
    EXPECT_EQ(member(proof, "salt"), NativeValue("AQID"));
    // member yields a null value for a name the object lacks.
    EXPECT_TRUE(member(proof, "sharedA").isNull());

    const SRPProof read = readSRPProof(bytes(R"({"key":")" + encodeBase64(Bytes(32, 4)) +
                                             R"(","clientHash":"c","serverHash":"s","other":1})"));
    EXPECT_EQ(read.key.size(), 32u);
    EXPECT_EQ(read.clientHash, "c");
    // In the first row "AA==" is a valid key, so the missing "serverHash" alone refuses it. The
    // others fail on the key's spelling or type, or on truncated JSON.
    for (const std::string text : {R"({"key":"AA==","clientHash":"c"})", R"({"key":"*","clientHash":"c","serverHash":"s"})",
                                   R"({"key":1,"clientHash":"c","serverHash":"s"})", "{",
                                   // The url alphabet and a missing padding are not the bridge's form.
                                   R"({"key":"-_-_","clientHash":"c","serverHash":"s"})",
                                   R"({"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","clientHash":"c","serverHash":"s"})"}) {
        EXPECT_THROW((void)readSRPProof(bytes(text)), NativeJSONError) << text;
    }
}

}  // namespace
}  // namespace velthor::core::vault
