// OpenSSH "openssh-key-v1" files crafted from keys made by ssh-keygen: a small
// writer re-encodes a decoded file (and must reproduce ssh-keygen's file
// exactly), then each consistency check of the parser is broken on its own and
// the file must be refused with keyAccessFailed.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "crypto/core_crypto_error.hpp"
#include "crypto/core_crypto_openssl.hpp"
#include "core/archive/private_key.hpp"
#include "sshagent/wire/ssh_wire.hpp"
#include "core/archive/test_support.hpp"

namespace velthor::core::archive {
namespace {

using testing::GeneratedKey;
using testing::ScratchDirectory;

constexpr std::string_view magic{"openssh-key-v1\0", 15};
constexpr std::string_view pemLabel = "OPENSSH PRIVATE KEY";

// The parts of a one-key file as stored. Key fields keep their wire string
// contents (for an mpint, its two's-complement bytes): RSA n, e, d, iqmp, p, q;
// Ed25519 public key, seed || public key; ECDSA curve identifier, point, scalar.
struct OpensshFile {
    std::string cipher;
    std::string kdf;
    Bytes kdfOptions;
    std::uint32_t keyCount = 0;
    Bytes publicBlob;
    std::uint32_t check1 = 0;
    std::uint32_t check2 = 0;
    std::string typeName;
    std::vector<Bytes> fields;
    std::string comment;
    Bytes padding;
    Bytes trailing;  // after the private section's string
};

std::size_t fieldCount(std::string_view typeName) {
    if (typeName == "ssh-rsa") return 6;
    if (typeName == "ssh-ed25519") return 2;
    return 3;
}

Bytes copy(ByteView view) { return Bytes(view.begin(), view.end()); }

// Decodes without judging anything but the layout; nullopt when it does not fit.
std::optional<OpensshFile> decodeFile(std::string_view text) {
    const auto block = ssh::decodePem(text);
    if (!block || block->label != pemLabel || block->body.size() < magic.size() ||
        block->body.view().substr(0, magic.size()) != magic)
        return std::nullopt;
    OpensshFile file;
    ssh::WireReader outer(block->body.span().subspan(magic.size()));
    std::string_view cipher, kdf, typeName, comment;
    ByteView kdfOptions, publicBlob, section;
    if (!outer.readText(cipher) || !outer.readText(kdf) || !outer.readString(kdfOptions) ||
        !outer.readUint32(file.keyCount) || !outer.readString(publicBlob) || !outer.readString(section))
        return std::nullopt;
    ssh::WireReader inner(section);
    if (!inner.readUint32(file.check1) || !inner.readUint32(file.check2) || !inner.readText(typeName))
        return std::nullopt;
    for (std::size_t i = 0; i < fieldCount(typeName); ++i) {
        ByteView field;
        if (!inner.readString(field)) return std::nullopt;
        file.fields.push_back(copy(field));
    }
    if (!inner.readText(comment)) return std::nullopt;
    file.cipher = cipher;
    file.kdf = kdf;
    file.kdfOptions = copy(kdfOptions);
    file.publicBlob = copy(publicBlob);
    file.typeName = typeName;
    file.comment = comment;
    file.padding = copy(inner.rest());
    file.trailing = copy(outer.rest());
    return file;
}

Bytes privateSection(const OpensshFile& file) {
    ssh::WireWriter writer;
    writer.uint32(file.check1);
    writer.uint32(file.check2);
    writer.string(file.typeName);
    for (const Bytes& field : file.fields) writer.string(field);
    writer.string(file.comment);
    writer.raw(file.padding);
    return writer.take();
}

// The file's bytes with `section` as the private section.
Bytes encodeBody(const OpensshFile& file, ByteView section) {
    ssh::WireWriter writer;
    writer.raw(base::asBytes(magic));
    writer.string(file.cipher);
    writer.string(file.kdf);
    writer.string(file.kdfOptions);
    writer.uint32(file.keyCount);
    writer.string(file.publicBlob);
    writer.string(section);
    writer.raw(file.trailing);
    return writer.take();
}

Bytes encodeBody(const OpensshFile& file) { return encodeBody(file, privateSection(file)); }

// PEM armour as ssh-keygen writes it: base64 in lines of 70 characters.
std::string armour(ByteView body) {
    const std::string base64 = base::encodeBase64(body);
    std::string text = "-----BEGIN " + std::string(pemLabel) + "-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 70) text += base64.substr(at, 70) + "\n";
    return text + "-----END " + std::string(pemLabel) + "-----\n";
}

std::string encodeFile(const OpensshFile& file) { return armour(encodeBody(file)); }

// The parser's refusal code, or nullopt when it accepts. Any other exception
// escapes and fails the test.
std::optional<crypto::CoreCryptoErrorCode> refusal(std::string_view text) {
    try {
        (void)ssh::parsePrivateKeyFile(base::asBytes(text));
        return std::nullopt;
    } catch (const crypto::CoreCryptoError& error) {
        return error.code();
    }
}

// --- numbers for altering mpint fields ---

base::SecretBignumPtr number(const Bytes& mpintContent) {
    return crypto::ossl::fromBytes(mpintContent, crypto::CoreCryptoErrorCode::keyAccessFailed);
}

Bytes mpintContent(const BIGNUM* value) {
    ssh::WireWriter writer;
    writer.mpint(crypto::ossl::toBytes(value));
    return Bytes(writer.bytes().begin() + 4, writer.bytes().end());
}

Bytes plus(const Bytes& a, const BIGNUM* b) {
    const auto sum = crypto::ossl::newBignum(crypto::CoreCryptoErrorCode::keyAccessFailed);
    EXPECT_EQ(BN_add(sum.get(), number(a).get(), b), 1);
    return mpintContent(sum.get());
}

// q^-1 mod p from the mpint contents.
Bytes inverse(const Bytes& q, const Bytes& p) {
    const auto context = crypto::ossl::newContext(crypto::CoreCryptoErrorCode::keyAccessFailed);
    const auto result = crypto::ossl::newBignum(crypto::CoreCryptoErrorCode::keyAccessFailed);
    EXPECT_NE(BN_mod_inverse(result.get(), number(q).get(), number(p).get(), context.get()), nullptr);
    return mpintContent(result.get());
}

Bytes curveOrder(int nid) {
    const base::EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    return group ? mpintContent(EC_GROUP_get0_order(group.get())) : Bytes{};
}

Bytes keyNumber(const base::EvpPkeyPtr& key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &value) != 1) return {};
    const base::SecretBignumPtr owned(value);
    return mpintContent(owned.get());
}

enum Which { ed25519, otherEd25519, ecdsa, otherEcdsa, rsa, whichCount };

class CraftedOpensshKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<ScratchDirectory>();
        const char* arguments[whichCount] = {"-t ed25519", "-t ed25519", "-t ecdsa -b 256", "-t ecdsa -b 256",
                                             "-t rsa -b 2048"};
        for (int i = 0; i < whichCount; ++i)
            keys_[i] = testing::sshKeygen(*scratch_, "key" + std::to_string(i), arguments[i]);
    }
    static void TearDownTestSuite() {
        for (auto& key : keys_) key.reset();
        scratch_.reset();
    }
    void SetUp() override {
        // openssh-client is installed by scripts/setup; without it nothing here can run.
        for (int i = 0; i < whichCount; ++i) {
            ASSERT_TRUE(keys_[i].has_value()) << "ssh-keygen (openssh-client) failed or is missing";
            const auto file = decodeFile(keys_[i]->privateKey);
            ASSERT_TRUE(file.has_value()) << "ssh-keygen wrote an unexpected layout";
            files_[i] = *file;
        }
    }

    static inline std::unique_ptr<ScratchDirectory> scratch_;
    static inline std::optional<GeneratedKey> keys_[whichCount];
    OpensshFile files_[whichCount];
};

TEST_F(CraftedOpensshKey, WriterReproducesSshKeygenAndTheParserAcceptsIt) {
    for (const Which which : {ed25519, ecdsa, rsa}) {
        SCOPED_TRACE(files_[which].typeName);
        const std::string text = encodeFile(files_[which]);
        EXPECT_EQ(text, keys_[which]->privateKey);
        // The untouched file: what ssh-keygen wrote.
        EXPECT_EQ(files_[which].cipher, "none");
        EXPECT_EQ(files_[which].keyCount, 1u);
        EXPECT_EQ(files_[which].check1, files_[which].check2);
        EXPECT_EQ(privateSection(files_[which]).size() % 8, 0u);
        const auto parsed = ssh::parsePrivateKeyFile(base::asBytes(text));
        EXPECT_EQ(parsed.publicKey.wire(), keys_[which]->publicWire);
    }
}

// One broken rule per case; every other part of the file stays consistent.
TEST_F(CraftedOpensshKey, EachBrokenRuleIsRefused) {
    const auto& otherEd = files_[otherEd25519];
    const auto& otherEc = files_[otherEcdsa];
    // An Ed25519 section is 131 bytes with an empty comment: 5 padding bytes to alter.
    ASSERT_EQ(files_[ed25519].padding.size(), 5u);
    struct Case {
        const char* name;
        Which which;
        std::function<void(OpensshFile&)> change;
    };
    const std::vector<Case> cases = {
        // The envelope.
        {"cipher aes256-ctr", ed25519, [](OpensshFile& f) { f.cipher = "aes256-ctr"; }},
        {"kdf bcrypt", ed25519, [](OpensshFile& f) { f.kdf = "bcrypt"; }},
        {"key count 2", ed25519, [](OpensshFile& f) { f.keyCount = 2; }},
        {"key count 0", ed25519, [](OpensshFile& f) { f.keyCount = 0; }},
        {"a byte after the private section", ed25519, [](OpensshFile& f) { f.trailing = {0}; }},
        {"a string after the private section", ecdsa, [](OpensshFile& f) { f.trailing = {0, 0, 0, 1, 'x'}; }},
        // The private section's frame.
        {"check ints differ", ed25519, [](OpensshFile& f) { f.check2 ^= 1; }},
        {"check ints differ (RSA)", rsa, [](OpensshFile& f) { f.check1 ^= 0x80000000u; }},
        {"last padding byte out of sequence", ed25519, [](OpensshFile& f) { f.padding.back() += 1; }},
        {"first padding byte zero", ed25519, [](OpensshFile& f) { f.padding.front() = 0; }},
        {"unknown key type", ed25519, [](OpensshFile& f) { f.typeName = "ssh-dss"; }},
        // Ed25519.
        {"Ed25519 public key of another seed", ed25519,
         [&](OpensshFile& f) {
             f.publicBlob = otherEd.publicBlob;
             f.fields[0] = otherEd.fields[0];
             std::copy(otherEd.fields[0].begin(), otherEd.fields[0].end(), f.fields[1].begin() + 32);
         }},
        {"Ed25519 private field's second half differs from the public key", ed25519,
         [&](OpensshFile& f) {
             std::copy(otherEd.fields[0].begin(), otherEd.fields[0].end(), f.fields[1].begin() + 32);
         }},
        {"Ed25519 private field of 32 bytes", ed25519, [](OpensshFile& f) { f.fields[1].resize(32); }},
        {"Ed25519 public key of 33 bytes", ed25519, [](OpensshFile& f) { f.fields[0].push_back(0); }},
        // ECDSA.
        {"ECDSA point of another key", ecdsa,
         [&](OpensshFile& f) {
             f.publicBlob = otherEc.publicBlob;
             f.fields[1] = otherEc.fields[1];
         }},
        {"ECDSA point off the curve", ecdsa, [](OpensshFile& f) { f.fields[1].back() ^= 1; }},
        {"ECDSA curve identifier differs from the key type", ecdsa,
         [](OpensshFile& f) { f.fields[0] = testing::bytes("nistp384"); }},
        {"ECDSA key type differs from the curve identifier", ecdsa,
         [](OpensshFile& f) { f.typeName = "ecdsa-sha2-nistp384"; }},
        // d + n gives the same point, so only the range check can refuse it.
        {"ECDSA scalar plus the group order", ecdsa,
         [](OpensshFile& f) {
             const Bytes order = curveOrder(NID_X9_62_prime256v1);
             f.fields[2] = plus(f.fields[2], number(order).get());
         }},
        // RSA.
        {"RSA modulus is not p*q", rsa, [](OpensshFile& f) { f.fields[0].back() ^= 2; }},
        {"RSA e*d is not 1 modulo p - 1", rsa, [](OpensshFile& f) { f.fields[2].back() ^= 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpensshFile file = files_[c.which];
        c.change(file);
        EXPECT_EQ(refusal(encodeFile(file)), crypto::CoreCryptoErrorCode::keyAccessFailed);
    }
}

TEST_F(CraftedOpensshKey, EncryptedKeyFromSshKeygenIsRefused) {
    const auto encrypted = testing::sshKeygen(*scratch_, "encrypted", "-t ed25519", "correct horse");
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(refusal(encrypted->privateKey), crypto::CoreCryptoErrorCode::keyAccessFailed);
}

// The stored q^-1 mod p is ignored: the key carries the coefficient computed
// from p and q, whatever the file says.
TEST_F(CraftedOpensshKey, RsaStoredCoefficientIsNotTrusted) {
    OpensshFile file = files_[rsa];
    const Bytes trueCoefficient = inverse(file.fields[5], file.fields[4]);
    ASSERT_EQ(file.fields[3], trueCoefficient);
    file.fields[3].back() ^= 1;
    const auto parsed = ssh::parsePrivateKeyFile(base::asBytes(encodeFile(file)));
    EXPECT_EQ(keyNumber(parsed.key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1), trueCoefficient);
    EXPECT_EQ(parsed.publicKey.wire(), keys_[rsa]->publicWire);
}

// Every strict prefix of the file's bytes, and every cut of the private
// section before its padding (with the section's length adjusted), is refused.
TEST_F(CraftedOpensshKey, TruncatedFilesAreRefused) {
    for (const Which which : {ed25519, ecdsa, rsa}) {
        const OpensshFile& file = files_[which];
        SCOPED_TRACE(file.typeName);
        const Bytes body = encodeBody(file);
        for (std::size_t cut = 0; cut < body.size(); ++cut)
            ASSERT_EQ(refusal(armour(ByteView(body).first(cut))), crypto::CoreCryptoErrorCode::keyAccessFailed)
                << "file cut at " << cut;
        const Bytes section = privateSection(file);
        for (std::size_t cut = 0; cut < section.size() - file.padding.size(); ++cut)
            ASSERT_EQ(refusal(armour(encodeBody(file, ByteView(section).first(cut)))),
                      crypto::CoreCryptoErrorCode::keyAccessFailed)
                << "private section cut at " << cut;
    }
}

}  // namespace
}  // namespace velthor::core::archive
