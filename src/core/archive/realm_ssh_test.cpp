// The "sign", "check_key" and "verify" requests against keys that OpenSSH
// makes at test time, with signatures checked by OpenSSH in both directions.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>

#include "sshagent/wire/ssh_wire.hpp"
#include "core/archive/test_support.hpp"

namespace velthor::core::archive {
namespace {

using testing::callExport;
using testing::GeneratedKey;
using testing::ScratchDirectory;

// Builds JSON requests for the VelthorCryptoRealmSSH export and judges it by its answers, with
// ssh-keygen as the independent second opinion. A test fills an SSHCall, requestJSON turns it into
// text, realmSSH passes that to callExport, and an empty optional coming back means the request
// was refused. The fixture generates its keys once for the whole suite and shares them by name
// through a static map, so tests must leave them unchanged. To compare with OpenSSH, the SSHSIG
// helpers build the exact bytes ssh-keygen signs, wrap our signature in its armour, or take its
// signature out of that armour.
struct SSHCall {
    std::string op;
    std::optional<std::string> privateKey;
    Bytes publicKey;
    Bytes payload;
    std::uint32_t flags = 0;
    std::optional<Bytes> signature;
};

// Binary members travel as base64, which needs no JSON escaping; op is inserted as it stands, so
// it must not hold quotes or backslashes. An unset privateKey or signature leaves its member out,
// while a set but empty one is sent as "". RequestFollowsStrictJSON edits this text by position
// and depends on it starting with {"op" and on flags being written as "flags":0 without spaces.
std::string requestJSON(const SSHCall& call) {
    std::string json = R"({"op":")" + call.op + "\"";
    if (call.privateKey) json += R"(,"privateKey":")" + base::encodeBase64(base::asBytes(*call.privateKey)) + "\"";
    json += R"(,"publicKey":")" + base::encodeBase64(call.publicKey) + "\"";
    json += R"(,"payload":")" + base::encodeBase64(call.payload) + "\"";
    json += R"(,"flags":)" + std::to_string(call.flags);
    if (call.signature) json += R"(,"signature":")" + base::encodeBase64(*call.signature) + "\"";
    return json + "}";
}

std::optional<Bytes> realmSSH(const SSHCall& call) { return callExport(&VelthorCryptoRealmSSH, requestJSON(call)); }

// The braces fill SSHCall in declaration order, so reordering its members would silently change
// what is sent here and in the two helpers below. The last {} leaves the signature unset.
std::optional<Bytes> sign(const GeneratedKey& key, ByteView payload, std::uint32_t flags) {
    return realmSSH({"sign", key.privateKey, key.publicWire, Bytes(payload.begin(), payload.end()), flags, {}});
}

// True means the request was answered, false that it was refused. An answer must also be the
// single byte 1; anything else records a test failure but still returns true, so the caller's own
// expectation is judged separately.
bool checkKey(const std::string& privateKey, const Bytes& publicWire) {
    const auto answer = realmSSH({"check_key", privateKey, publicWire, {}, 0, {}});
    if (answer) {
        EXPECT_EQ(*answer, Bytes{1});
    }
    return answer.has_value();
}

// Sends no privateKey member at all, since verification needs just the public half. The result is
// read as in checkKey.
bool verify(const Bytes& publicWire, ByteView payload, const Bytes& signature, std::uint32_t flags) {
    const auto answer =
        realmSSH({"verify", std::nullopt, publicWire, Bytes(payload.begin(), payload.end()), flags, signature});
    if (answer) {
        EXPECT_EQ(*answer, Bytes{1});
    }
    return answer.has_value();
}

// An unparsable blob gives "", which matches no algorithm name, so a caller can pass an empty blob
// for a refused signature and still get an ordinary mismatch.
std::string algorithmOf(const Bytes& blob) {
    const auto parsed = ssh::parseSignatureBlob(blob);
    return parsed ? parsed->algorithm : "";
}

// --- SSHSIG (OpenSSH PROTOCOL.sshsig), to let ssh-keygen check our bytes ---

constexpr std::string_view sshsigNamespace = "velthor-test";

// SHA-512 yields 64 bytes, so the buffer has its final size before the digest is written.
Bytes sha512(ByteView data) {
    Bytes digest(64);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha512(), nullptr);
    return digest;
}

// The bytes an SSHSIG signature covers for a message.
Bytes sshsigSignedData(std::string_view message) {
    // The magic goes in raw, without a length, and the other parts as length-prefixed strings:
    // namespace, an empty reserved field, hash name, digest. The message enters through its digest
    // alone, so the result is 6 + 16 + 4 + 10 + 68 = 104 bytes for any message.
    ssh::WireWriter writer;
    writer.raw(base::asBytes("SSHSIG"));
    writer.string(sshsigNamespace);
    writer.string(std::string_view());
    writer.string(std::string_view("sha512"));
    writer.string(sha512(base::asBytes(message)));
    return writer.take();
}

// The namespace and hash name must equal those in sshsigSignedData: ssh-keygen rebuilds the signed
// bytes from the message and these fields, and a difference in either makes a good signature fail.
std::string sshsigArmor(const Bytes& publicWire, const Bytes& signatureBlob) {
    ssh::WireWriter writer;
    writer.raw(base::asBytes("SSHSIG"));
    writer.uint32(1);
    writer.string(publicWire);
    writer.string(sshsigNamespace);
    writer.string(std::string_view());
    writer.string(std::string_view("sha512"));
    writer.string(signatureBlob);
    const std::string base64 = base::encodeBase64(writer.bytes());
    std::string armored = "-----BEGIN SSH SIGNATURE-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 70) armored += base64.substr(i, 70) + "\n";
    return armored + "-----END SSH SIGNATURE-----\n";
}

// The signature blob inside an armored SSHSIG.
std::optional<Bytes> sshsigSignature(const std::string& armored) {
    std::string base64;
    std::istringstream lines(armored);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("-----")) base64 += line;
    const Bytes raw = testing::fromBase64(base64);
    // Ten bytes are the 6-byte magic, skipped below without being compared, and the 4-byte
    // version. This check also keeps subspan(6) within the buffer.
    if (raw.size() < 10) return std::nullopt;
    ssh::WireReader reader(ByteView(raw).subspan(6));
    std::uint32_t version = 0;
    ByteView field;
    if (!reader.readUint32(version)) return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (!reader.readString(field)) return std::nullopt;  // key, namespace, reserved, hash
    if (!reader.readString(field)) return std::nullopt;
    // The field is a view into raw, which ends with this function, so the bytes are copied out.
    return Bytes(field.begin(), field.end());
}

class RealmSSH : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves scratch_ null, and SetUp takes that as the sign to skip every test
        // of the suite.
        if (!testing::haveTool("ssh-keygen")) return;
        scratch_ = std::make_unique<ScratchDirectory>();
        const std::pair<const char*, const char*> plain[] = {
            {"ed25519", "-t ed25519"},
            {"rsa", "-t rsa -b 2048"},
            {"rsa-pkcs1", "-t rsa -b 2048 -m PEM"},
            {"rsa-pkcs8", "-t rsa -b 3072 -m PKCS8"},
            {"ecdsa-256", "-t ecdsa -b 256"},
            {"ecdsa-384", "-t ecdsa -b 384"},
            {"ecdsa-521", "-t ecdsa -b 521"},
            {"ecdsa-sec1", "-t ecdsa -b 384 -m PEM"},
            {"ecdsa-pkcs8", "-t ecdsa -b 521 -m PKCS8"},
            {"dsa", "-t dsa"},
        };
        // A key that could not be made is simply absent from the map. The tests look it up through
        // key() and report the missing name themselves.
        for (const auto& [name, arguments] : plain)
            if (auto key = testing::sshKeygen(*scratch_, name, arguments)) keys_.emplace(name, std::move(*key));
        const std::pair<const char*, const char*> encrypted[] = {
            {"encrypted-openssh", "-t ed25519"},
            {"encrypted-pkcs1", "-t rsa -b 2048 -m PEM"},
            {"encrypted-pkcs8", "-t rsa -b 2048 -m PKCS8"},
        };
        for (const auto& [name, arguments] : encrypted)
            if (auto key = testing::sshKeygen(*scratch_, name, arguments, "correct horse"))
                keys_.emplace(name, std::move(*key));
        addOpenSSLEd25519();
    }
    static void TearDownTestSuite() {
        keys_.clear();
        scratch_.reset();
    }

    // An Ed25519 key in PKCS#8 armour, which ssh-keygen does not write.
    static void addOpenSSLEd25519() {
        // An early return below leaves "ed25519-pkcs8" out of the map, which
        // CheckKeyAcceptsEveryFormatThatParses reports as a key that was not generated.
        const std::string path = scratch_->file("ed25519-pkcs8");
        if (!testing::haveTool("openssl") || testing::run("openssl genpkey -algorithm ed25519 -out " + testing::shellQuote(path)) != 0 ||
            testing::run("openssl pkey -in " + testing::shellQuote(path) + " -pubout -outform DER -out " +
                         testing::shellQuote(path + ".der")) != 0)
            return;
        const std::string der = testing::readFile(path + ".der");
        // An Ed25519 public key in DER is a fixed 12-byte header followed by the 32-byte key, 44
        // bytes together. With any other size the substr(12) below would not be the bare key.
        if (der.size() != 44) return;
        ssh::WireWriter writer;
        writer.string(std::string_view("ssh-ed25519"));
        writer.string(base::asBytes(std::string_view(der).substr(12)));
        GeneratedKey key;
        key.privateKey = testing::readFile(path);
        key.publicWire = writer.take();
        keys_.emplace("ed25519-pkcs8", std::move(key));
    }

    void SetUp() override {
        if (!scratch_) GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
    }

    // Null when the key was not generated. The pointer refers into the map and stays valid until
    // TearDownTestSuite clears it.
    static const GeneratedKey* key(const std::string& name) {
        const auto found = keys_.find(name);
        return found == keys_.end() ? nullptr : &found->second;
    }

    static inline std::unique_ptr<ScratchDirectory> scratch_;
    static inline std::map<std::string, GeneratedKey> keys_;
};

TEST_F(RealmSSH, CheckKeyAcceptsEveryFormatThatParses) {
    for (const char* name : {"ed25519", "rsa", "rsa-pkcs1", "rsa-pkcs8", "ecdsa-256", "ecdsa-384", "ecdsa-521",
                             "ecdsa-sec1", "ecdsa-pkcs8", "ed25519-pkcs8"}) {
        const GeneratedKey* k = key(name);
        // Goes on to the next name, so one missing key does not hide the results of the other
        // formats.
        if (k == nullptr) {
            ADD_FAILURE() << name << " was not generated";
            continue;
        }
        EXPECT_TRUE(checkKey(k->privateKey, k->publicWire)) << name;
        // The same private key against another key's public half fails.
        const GeneratedKey* other = key(std::string(name) == "ed25519" ? "rsa" : "ed25519");
        EXPECT_FALSE(checkKey(k->privateKey, other->publicWire)) << name;
    }
}

TEST_F(RealmSSH, SignaturesPassOpenSSHVerification) {
    const std::string message = "velthor signs this";
    testing::writeFile(scratch_->file("message"), message);
    // The signer is given this structure, not the message. ssh-keygen later reads the plain
    // message from its input and derives the same structure from it.
    const Bytes signedData = sshsigSignedData(message);
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"ed25519", 0},   {"ed25519-pkcs8", 0}, {"rsa", 2},       {"rsa", 4},
        {"rsa-pkcs1", 2}, {"rsa-pkcs1", 4},     {"rsa-pkcs8", 2}, {"rsa-pkcs8", 4},
    };
    // Flags 2 selects rsa-sha2-256 and 4 rsa-sha2-512. The SSHSIG hash name stays sha512 in both
    // cases, because it describes how the message was digested and not the RSA signature's own
    // hash. ECDSA keys are left out because they are never signed with.
    for (const auto& [name, flags] : cases) {
        const GeneratedKey* k = key(name);
        ASSERT_NE(k, nullptr) << name;
        const auto blob = sign(*k, signedData, flags);
        ASSERT_TRUE(blob) << name << " flags " << flags;
        EXPECT_TRUE(verify(k->publicWire, signedData, *blob, flags)) << name;
        // The flags are part of the name, so the two RSA runs of one key get separate files, such
        // as rsa-2.sig and rsa-4.sig.
        const std::string sigPath = scratch_->file(std::string(name) + "-" + std::to_string(flags) + ".sig");
        testing::writeFile(sigPath, sshsigArmor(k->publicWire, *blob));
        EXPECT_EQ(testing::runWithInput("ssh-keygen -Y check-novalidate -n " + std::string(sshsigNamespace) + " -s " +
                                            testing::shellQuote(sigPath),
                                        scratch_->file("message")),
                  0)
            << name << " flags " << flags << ": OpenSSH refused our signature";
    }
}

// Ed25519 and RSASSA-PKCS1-v1_5 are deterministic: OpenSSH's own signature of
// the same bytes must be ours exactly, and ours must verify it.
TEST_F(RealmSSH, OpenSSHSignaturesMatchAndVerify) {
    const std::string message = "same bytes, same signature";
    const std::string messagePath = scratch_->file("deterministic");
    testing::writeFile(messagePath, message);
    const Bytes signedData = sshsigSignedData(message);
    for (const char* name : {"ed25519", "rsa", "rsa-pkcs1"}) {
        const GeneratedKey* k = key(name);
        ASSERT_NE(k, nullptr);
        // ssh-keygen names its output after the message file, so the three keys share one .sig
        // path. Without the removal, the signature of the previous key would still be there when
        // the next one is made.
        testing::run("rm -f " + testing::shellQuote(messagePath + ".sig"));
        // Signs with the key file in the scratch directory, so the name given to sshKeygen must
        // also be the file's name there.
        ASSERT_EQ(testing::run("ssh-keygen -Y sign -n " + std::string(sshsigNamespace) + " -f " +
                               testing::shellQuote(scratch_->file(name)) + " " + testing::shellQuote(messagePath)),
                  0);
        const auto theirs = sshsigSignature(testing::readFile(messagePath + ".sig"));
        ASSERT_TRUE(theirs) << name;
        const std::uint32_t flags = std::string(name) == "ed25519" ? 0 : 4;  // sshsig signs RSA with SHA-512
        EXPECT_TRUE(verify(k->publicWire, signedData, *theirs, flags)) << name;
        const auto ours = sign(*k, signedData, flags);
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, *theirs) << name;

        // Holds for the RSA keys alone; Ed25519 runs with flags 0. The signature is valid, so the
        // refusal shows that verify ties the blob's algorithm to the flags.
        if (flags == 4) {
            EXPECT_FALSE(verify(k->publicWire, signedData, *theirs, 2)) << "a SHA-512 signature under flags 2";
        }
        Bytes tamperedData = signedData;
        // Changes one bit in the last byte of the message digest, leaving the structure's layout
        // intact.
        tamperedData.back() ^= 1;
        EXPECT_FALSE(verify(k->publicWire, tamperedData, *theirs, flags)) << name;
        Bytes trailing = *theirs;
        trailing.push_back(0);
        EXPECT_FALSE(verify(k->publicWire, signedData, trailing, flags)) << "bytes after the signature";
    }
}

TEST_F(RealmSSH, FlagsChooseTheAlgorithm) {
    const GeneratedKey* rsa = key("rsa");
    const GeneratedKey* ed25519 = key("ed25519");
    const GeneratedKey* ecdsa = key("ecdsa-256");
    ASSERT_TRUE(rsa && ed25519 && ecdsa);
    const Bytes payload = testing::bytes("payload");
    // RSA needs exactly one of 2 and 4: none of them (0), both together (6 = 2 + 4) and other bits
    // (1, 8) are refused.
    for (const std::uint32_t flags : {0u, 1u, 6u, 8u}) EXPECT_FALSE(sign(*rsa, payload, flags)) << flags;
    EXPECT_EQ(algorithmOf(sign(*rsa, payload, 2).value_or(Bytes{})), "rsa-sha2-256");
    EXPECT_EQ(algorithmOf(sign(*rsa, payload, 4).value_or(Bytes{})), "rsa-sha2-512");

    EXPECT_FALSE(sign(*ed25519, payload, 2));
    EXPECT_FALSE(sign(*ed25519, payload, 4));
    const auto blob = sign(*ed25519, payload, 0);
    ASSERT_TRUE(blob);
    const auto parsed = ssh::parseSignatureBlob(*blob);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->algorithm, "ssh-ed25519");
    EXPECT_EQ(parsed->signature.size(), 64u);
    EXPECT_TRUE(parsed->rest.empty());
    // The same blob was made under flags 0, so it is the flags that get it refused: verify is as
    // strict about them as sign.
    EXPECT_FALSE(verify(ed25519->publicWire, payload, *blob, 2));

    // ECDSA keys pass check_key but never sign, under any flags.
    for (const std::uint32_t flags : {0u, 2u, 4u}) EXPECT_FALSE(sign(*ecdsa, payload, flags)) << flags;
    EXPECT_TRUE(sign(*ed25519, Bytes{}, 0)) << "the empty payload is signed";
}

TEST_F(RealmSSH, RefusesKeysItCannotUse) {
    const GeneratedKey* ed25519 = key("ed25519");
    ASSERT_NE(ed25519, nullptr);
    for (const char* name : {"encrypted-openssh", "encrypted-pkcs1", "encrypted-pkcs8", "dsa"}) {
        const GeneratedKey* k = key(name);
        ASSERT_NE(k, nullptr) << name;
        // Each key is checked against its own public half, so a mismatch cannot be the reason for
        // the refusal.
        EXPECT_FALSE(checkKey(k->privateKey, k->publicWire)) << name;
    }
    // Confirms that the two fixtures really are encrypted and announce it in different places:
    // PKCS#1 in a header line, PKCS#8 in the PEM label.
    EXPECT_NE(key("encrypted-pkcs1")->privateKey.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    EXPECT_NE(key("encrypted-pkcs8")->privateKey.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

    const std::string& text = ed25519->privateKey;
    const std::string body = text.substr(text.find('\n') + 1);
    // Each entry spoils one thing in a good key. For the flipped byte, the BEGIN line and its line
    // break fill positions 0 to 35, so position 60 is base64 character 24, which holds the top six
    // bits of body byte 18. That byte ends the length of the cipher name "none"; changing B to A
    // turns the length from 4 into 0, and the fields after it no longer line up.
    const std::pair<const char*, std::string> malformed[] = {
        {"no PEM block", "not a key"},
        {"empty file", ""},
        {"truncated body", text.substr(0, text.size() / 2)},
        {"END label differs", text.substr(0, text.rfind("-----END")) + "-----END RSA PRIVATE KEY-----\n"},
        {"unknown label", "-----BEGIN SECRET KEY-----\n" + body.substr(0, body.rfind("-----END")) + "-----END SECRET KEY-----\n"},
        {"text after the END line", text.substr(0, text.size() - 1) + " junk\n"},
        {"one base64 byte flipped", [&] { std::string t = text; t[60] = t[60] == 'A' ? 'B' : 'A'; return t; }()},
    };
    for (const auto& [name, file] : malformed) EXPECT_FALSE(checkKey(file, ed25519->publicWire)) << name;
    EXPECT_TRUE(checkKey("leading words\n" + text + "\n\n", ed25519->publicWire)) << "text around the block is ignored";
}

TEST_F(RealmSSH, SizeLimits) {
    const GeneratedKey* ed25519 = key("ed25519");
    ASSERT_NE(ed25519, nullptr);
    // The limit counts decoded bytes: 262144 of them are 349528 characters of base64 in the
    // request.
    EXPECT_TRUE(sign(*ed25519, Bytes(262144, 0x61), 0));
    EXPECT_FALSE(sign(*ed25519, Bytes(262145, 0x61), 0));

    std::string largest = ed25519->privateKey;
    // The key text ends with a line break, so the spaces fall after the END line, where they are
    // ignored. The file grows to the limit without its key changing, and one more space then tests
    // size alone.
    largest.resize(1048576, ' ');
    EXPECT_TRUE(checkKey(largest, ed25519->publicWire)) << "a key file of exactly 1 MiB";
    largest.push_back(' ');
    EXPECT_FALSE(checkKey(largest, ed25519->publicWire));

    Bytes longKey = ed25519->publicWire;
    longKey.resize(16385, 0);
    EXPECT_FALSE(checkKey(ed25519->privateKey, longKey));
    EXPECT_FALSE(verify(ed25519->publicWire, Bytes{}, Bytes(16385, 0), 0));
}

TEST_F(RealmSSH, RequestFollowsStrictJSON) {
    const GeneratedKey* ed25519 = key("ed25519");
    ASSERT_NE(ed25519, nullptr);
    // Accepted unedited first, so each refusal below comes down to the single edit made to a copy.
    const std::string valid = requestJSON({"check_key", ed25519->privateKey, ed25519->publicWire, {}, 0, {}});
    EXPECT_TRUE(callExport(&VelthorCryptoRealmSSH, valid));
    std::string withOp = valid;
    // Positions 2 and 3 are the letters of op, after the brace and the quote. Member names are
    // matched with their case.
    withOp.replace(2, 2, "Op");
    EXPECT_FALSE(callExport(&VelthorCryptoRealmSSH, withOp));
    std::string unknown = valid;
    unknown.insert(1, R"("comment":"x",)");
    EXPECT_FALSE(callExport(&VelthorCryptoRealmSSH, unknown));
    EXPECT_FALSE(realmSSH({"Sign", ed25519->privateKey, ed25519->publicWire, {}, 0, {}}));
    EXPECT_FALSE(realmSSH({"", ed25519->privateKey, ed25519->publicWire, {}, 0, {}}));
    std::string flagsText = valid;
    // The nine characters are "flags":0 with its quotes. Base64 contains no quotes, so the search
    // cannot hit the key data. A number sent as a string is refused, not converted.
    flagsText.replace(flagsText.find(R"("flags":0)"), 9, R"("flags":"0")");
    EXPECT_FALSE(callExport(&VelthorCryptoRealmSSH, flagsText));
}

}  // namespace
}  // namespace velthor::core::archive
