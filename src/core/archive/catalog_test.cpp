// Catalog entries, 1Password SSH items and the signer registry behind the
// handle exports.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/archive/catalog.hpp"
#include "core/archive/cryptobridge.hpp"
#include "core/archive/test_support.hpp"

namespace velthor::core::archive {
namespace {

using nlohmann::json;
using testing::GeneratedKey;
using testing::ScratchDirectory;

// Both ids have the required 26 characters: 25 letters and a digit here, 10 digits and 16 letters
// in the vault id.
constexpr std::string_view itemID = "abcdefghijklmnopqrstuvwxy0";
constexpr std::string_view vaultID = "0123456789abcdefghijklmnop";

// Computes the fingerprint from the same wire bytes as the caller's public line, so the entry is
// consistent and a test can break one rule at a time.
json entryFor(const std::string& publicLine, const Bytes& wire, const std::string& type) {
    return {{"item_id", itemID},       {"item_version", 7},
            {"title", "Deploy key"},   {"key_type", type},
            {"public_key", publicLine}, {"fingerprint", ssh::fingerprint(wire)},
            {"ssh_bookmarks", json::array({"ssh://git@example.com"})}};
}

// Builds an item that agrees with the entry, including members the decoder has no use for, such as
// the vault name and a field's purpose. One section is an explicit null and the others are absent,
// so the valid case covers both forms. The private key must stay second in the list, because a
// case in ItemRules removes it by index 1.
json itemFor(const json& entry, const std::string& privateKey) {
    return {{"id", entry["item_id"]},
            {"version", entry["item_version"]},
            {"category", "SSH_KEY"},
            {"vault", {{"id", vaultID}, {"name", "Private"}}},
            {"title", entry["title"]},
            {"fields", json::array({
                           {{"id", "notesPlain"}, {"type", "STRING"}, {"value", ""}, {"purpose", "NOTES"}},
                           {{"id", "private_key"}, {"type", "CONCEALED"}, {"value", privateKey}},
                           {{"id", "public_key"}, {"type", "STRING"}, {"value", entry["public_key"]}},
                           {{"id", "fingerprint"}, {"type", "STRING"}, {"value", entry["fingerprint"]}},
                           {{"id", "key_type"}, {"type", "STRING"}, {"value", entry["key_type"]}, {"section", nullptr}},
                       })}};
}

// Goes through the C export, so an entry counts as passing only when both its decoding and its
// value rules succeed.
bool entryPasses(const json& entry) {
    return testing::callExport(&VelthorCryptoPublicKey, entry.dump()).has_value();
}

// An RSA public key with a modulus of exactly `bits` bits (2^(bits-1) + 1) and e = 65537.
Bytes rsaKeyOfBits(std::size_t bits, Bytes exponent = {0x01, 0x00, 0x01}) {
    // Rounds up to whole bytes and sets only the top bit wanted. For 2047 bits that is 256 bytes
    // starting with 0x40, for 2048 also 256 bytes but starting with 0x80, and for 8193 it is 1025
    // bytes starting with 0x01.
    Bytes modulus((bits + 7) / 8, 0);
    modulus[0] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
    // Makes the modulus odd. It need not be a product of two primes, since these keys are only
    // parsed and measured, never used to sign.
    modulus.back() |= 1;
    ssh::WireWriter writer;
    writer.string(std::string_view("ssh-rsa"));
    writer.mpint(exponent);
    writer.mpint(modulus);
    return writer.take();
}

std::string authorizedLine(const Bytes& wire) {
    const auto key = ssh::parsePublicKey(wire);
    // A key the parser refuses, such as one with exponent 4, still gets a line under the name
    // "ssh-rsa", so that the refusal comes from the export under test and not from this helper.
    return std::string(key ? key->typeName() : "ssh-rsa") + " " + base::encodeBase64(wire);
}

// Shares three generated key pairs among the tests of the suite, because running ssh-keygen for
// each test would be slow. Each test gets its own entry_ and item_, built in SetUp from the first
// Ed25519 key, so changes to them cannot reach another test.
class Catalog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves scratch_ null, which SetUp reads as the sign to skip each test.
        if (!testing::haveTool("ssh-keygen")) return;
        scratch_ = std::make_unique<ScratchDirectory>();
        ed25519_ = testing::sshKeygen(*scratch_, "ed25519", "-t ed25519");
        other_ = testing::sshKeygen(*scratch_, "other", "-t ed25519");
        rsa_ = testing::sshKeygen(*scratch_, "rsa", "-t rsa -b 2048");
    }
    static void TearDownTestSuite() {
        // Static members would otherwise last until the program exits; the keys go first and the
        // directory they were made in goes last.
        ed25519_.reset();
        other_.reset();
        rsa_.reset();
        scratch_.reset();
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so neither the key check below nor the test body runs
        // without the tool.
        if (!scratch_) GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
        // With the tool installed, a key that could not be generated is a failure and not a reason
        // to skip.
        ASSERT_TRUE(ed25519_ && other_ && rsa_);
        entry_ = entryFor(ed25519_->publicLine, ed25519_->publicWire, "ED25519");
        item_ = itemFor(entry_, ed25519_->privateKey);
    }

    static inline std::unique_ptr<ScratchDirectory> scratch_;
    static inline std::optional<GeneratedKey> ed25519_, other_, rsa_;
    json entry_;
    json item_;
};

TEST_F(Catalog, FingerprintAgreesWithOpenSSH) {
    const std::string path = scratch_->file("ed25519.pub");
    // Lets OpenSSH print the fingerprint of the same public key into a file, which gives a
    // reference that does not depend on this code.
    const std::string command = "ssh-keygen -l -E sha256 -f " + testing::shellQuote(path) + " > " +
                                testing::shellQuote(path + ".fp") + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream line(testing::readFile(path + ".fp"));
    std::string bits, fingerprint;
    // The printed line starts with the key size and then the fingerprint, so the first word is
    // read only to get past it.
    line >> bits >> fingerprint;
    EXPECT_EQ(ssh::fingerprint(ed25519_->publicWire), fingerprint);
}

TEST_F(Catalog, PublicKeyExportAnswersTheWireForm) {
    const auto wire = testing::callExport(&VelthorCryptoPublicKey, entry_.dump());
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, ed25519_->publicWire);
}

TEST_F(Catalog, EntryRules) {
    // Copies the valid entry and applies one change, so a refused case points to the one rule it
    // breaks.
    const auto with = [&](const std::function<void(json&)>& change) {
        json entry = entry_;
        change(entry);
        return entry;
    };
    // The type name and its space take 12 characters, so substr(12) in the two-spaces case is
    // exactly the base64 part.
    const std::string line = entry_["public_key"];
    // Limits are tested on both sides: 4096 and 4097 bytes of title, 100 and 101 bookmarks,
    // version 2^53 - 1 and 2^53. The bookmark lengths count the six-byte prefix, so 4090 letters
    // make 4096 bytes.
    const struct {
        const char* name;
        json entry;
        bool passes;
    } cases[] = {
        {"valid", entry_, true},
        {"ssh_bookmarks missing", with([](json& e) { e.erase("ssh_bookmarks"); }), false},
        {"ssh_bookmarks null", with([](json& e) { e["ssh_bookmarks"] = nullptr; }), false},
        {"ssh_bookmarks empty", with([](json& e) { e["ssh_bookmarks"] = json::array(); }), true},
        {"title null", with([](json& e) { e["title"] = nullptr; }), false},
        {"public key with comment", with([&](json& e) { e["public_key"] = line + " me@host"; }), false},
        {"public key with two spaces", with([&](json& e) { e["public_key"] = "ssh-ed25519  " + line.substr(12); }), false},
        {"public key with a line break", with([&](json& e) { e["public_key"] = line + "\n"; }), false},
        {"public key with options", with([&](json& e) { e["public_key"] = "no-pty " + line; }), false},
        {"fingerprint of another key", with([&](json& e) { e["fingerprint"] = ssh::fingerprint(other_->publicWire); }), false},
        {"fingerprint in MD5 form", with([](json& e) { e["fingerprint"] = "MD5:00"; }), false},
        {"Ed25519 key listed as RSA", with([](json& e) { e["key_type"] = "RSA"; }), false},
        {"key type in lower case", with([](json& e) { e["key_type"] = "ed25519"; }), false},
        {"item_version 0", with([](json& e) { e["item_version"] = 0; }), true},
        {"item_version 2^53 - 1", with([](json& e) { e["item_version"] = 9007199254740991LL; }), true},
        {"item_version 2^53", with([](json& e) { e["item_version"] = 9007199254740992LL; }), false},
        {"item_version negative", with([](json& e) { e["item_version"] = -1; }), false},
        {"item_id in capitals", with([](json& e) { e["item_id"] = "ABCDEFGHIJKLMNOPQRSTUVWXY0"; }), false},
        {"item_id of 25 characters", with([](json& e) { e["item_id"] = "abcdefghijklmnopqrstuvwxy"; }), false},
        {"empty title", with([](json& e) { e["title"] = ""; }), false},
        {"title of 4096 bytes", with([](json& e) { e["title"] = std::string(4096, 't'); }), true},
        {"title of 4097 bytes", with([](json& e) { e["title"] = std::string(4097, 't'); }), false},
        {"bookmark prefix in capitals", with([](json& e) { e["ssh_bookmarks"] = {"SSH://host"}; }), false},
        {"bookmark of 4096 bytes", with([](json& e) { e["ssh_bookmarks"] = {"ssh://" + std::string(4090, 'h')}; }), true},
        {"bookmark of 4097 bytes", with([](json& e) { e["ssh_bookmarks"] = {"ssh://" + std::string(4091, 'h')}; }), false},
        {"100 bookmarks", with([](json& e) { e["ssh_bookmarks"] = json(std::vector<std::string>(100, "ssh://h")); }), true},
        {"101 bookmarks", with([](json& e) { e["ssh_bookmarks"] = json(std::vector<std::string>(101, "ssh://h")); }), false},
        {"unknown member", with([](json& e) { e["comment"] = "x"; }), false},
        {"case-variant member", with([](json& e) { e["Title"] = "x"; }), false},
    };
    // EXPECT keeps the loop going after a mismatch, and the case name in the message tells which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(entryPasses(c.entry), c.passes) << c.name;
}

TEST_F(Catalog, RsaModulusAndExponentBounds) {
    // The sizes 2047 and 2048 both take 256 bytes, so these rows show that the limit counts bits
    // and not bytes. The last two rows keep a good modulus and fail on the exponent alone: 1 is
    // too small and 4 is even.
    const struct {
        std::size_t bits;
        Bytes exponent;
        bool passes;
    } cases[] = {
        {2047, {1, 0, 1}, false}, {2048, {1, 0, 1}, true}, {8192, {1, 0, 1}, true},
        {8193, {1, 0, 1}, false}, {2048, {3}, true},       {2048, {1}, false},
        {2048, {4}, false},
    };
    for (const auto& c : cases) {
        const Bytes wire = rsaKeyOfBits(c.bits, c.exponent);
        json entry = entryFor(authorizedLine(wire), wire, "RSA");
        EXPECT_EQ(entryPasses(entry), c.passes) << c.bits << " bits";
        // Changes only the listed type, so even the rows that have just passed must now be
        // refused.
        entry["key_type"] = "ED25519";
        EXPECT_FALSE(entryPasses(entry)) << "an RSA key listed as ED25519";
    }
}

TEST_F(Catalog, ItemRules) {
    const auto with = [&](const std::function<void(json&)>& change) {
        json item = item_;
        change(item);
        return item;
    };
    // Returns a reference into the given item, so assigning through it changes that copy and
    // leaves item_ alone.
    const auto field = [](json& item, const std::string& id) -> json& {
        for (json& f : item["fields"])
            if (f["id"] == id) return f;
        // A mistyped field id stops the test here; otherwise the case would run on an unchanged
        // item.
        throw std::runtime_error("no field " + id);
    };
    // Unknown members pass in an item, unlike in an entry, but a member whose name differs from a
    // known one only in case is refused, whether it stands beside the known one or replaces it.
    // The long lists add fields with fresh ids f0, f1 and so on to the five present until the size
    // is reached, so no duplicate id interferes and the count alone decides.
    const struct {
        const char* name;
        json item;
        bool passes;
    } cases[] = {
        {"valid", item_, true},
        {"category in lower case", with([](json& i) { i["category"] = "ssh_key"; }), false},
        {"version missing", with([](json& i) { i.erase("version"); }), false},
        {"version null", with([](json& i) { i["version"] = nullptr; }), false},
        {"other version", with([](json& i) { i["version"] = 8; }), false},
        {"other item id", with([](json& i) { i["id"] = "zzzzzzzzzzzzzzzzzzzzzzzzzz"; }), false},
        {"other vault", with([](json& i) { i["vault"]["id"] = "zzzzzzzzzzzzzzzzzzzzzzzzzz"; }), false},
        {"two fields with one id", with([](json& i) { i["fields"].push_back({{"id", "notesPlain"}, {"value", "x"}}); }), false},
        {"field with an empty id", with([](json& i) { i["fields"].push_back({{"id", ""}}); }), false},
        {"private key of type STRING", with([&](json& i) { field(i, "private_key")["type"] = "STRING"; }), false},
        {"private key inside a section", with([&](json& i) { field(i, "private_key")["section"] = {{"id", "s"}}; }), false},
        {"public key inside a section", with([&](json& i) { field(i, "public_key")["section"] = {{"id", "s"}}; }), false},
        {"empty key_type value", with([&](json& i) { field(i, "key_type")["value"] = ""; }), false},
        {"key_type differs from the entry", with([&](json& i) { field(i, "key_type")["value"] = "RSA"; }), false},
        {"fingerprint differs", with([&](json& i) { field(i, "fingerprint")["value"] = ssh::fingerprint(other_->publicWire); }), false},
        {"no private key field", with([](json& i) { i["fields"].erase(1); }), false},
        {"private key of another key", with([&](json& i) { field(i, "private_key")["value"] = other_->privateKey; }), false},
        {"unknown members anywhere", with([&](json& i) { i["x"] = {{"y", 1}}; field(i, "public_key")["extra"] = true; }), true},
        {"Category beside category", with([](json& i) { i["Category"] = "SSH_KEY"; }), false},
        {"Category instead of category", with([](json& i) { i.erase("category"); i["Category"] = "SSH_KEY"; }), false},
        {"1000 fields", with([](json& i) { for (int n = 0; i["fields"].size() < 1000; ++n) i["fields"].push_back({{"id", "f" + std::to_string(n)}}); }), true},
        {"1001 fields", with([](json& i) { for (int n = 0; i["fields"].size() < 1001; ++n) i["fields"].push_back({{"id", "f" + std::to_string(n)}}); }), false},
    };
    cryptobridge::Registry registry;
    for (const auto& c : cases) {
        // Stays 0 when Parse throws, and 0 is never a valid handle, so one comparison below serves
        // both outcomes.
        std::uint64_t handle = 0;
        try {
            handle = registry.Parse(c.item.dump(), vaultID, entry_.dump());
        } catch (const crypto::CoreCryptoError& error) {
            // A refused item must report keyAccessFailed whichever rule it broke. Another type of
            // exception is not caught here and fails the test.
            EXPECT_EQ(error.code(), crypto::CoreCryptoErrorCode::keyAccessFailed) << c.name;
        }
        EXPECT_EQ(handle != 0, c.passes) << c.name;
        // Runs for refused items too, where it is given 0.
        registry.Destroy(handle);
    }
}

TEST_F(Catalog, ParseRefusesBadVaultIdsAndEntries) {
    cryptobridge::Registry registry;
    EXPECT_THROW(registry.Parse(item_.dump(), "0123456789ABCDEFGHIJKLMNOP", entry_.dump()), crypto::CoreCryptoError);
    // An entry with a missing member must be refused even though the item and the vault id are
    // good.
    json entry = entry_;
    entry.erase("ssh_bookmarks");
    EXPECT_THROW(registry.Parse(item_.dump(), vaultID, entry.dump()), crypto::CoreCryptoError);
    const std::string item = item_.dump();
    const std::string entryText = entry_.dump();
    // Passes three texts to the C export as pointer and length. The views need to last only for
    // the call, so the temporary strings used as arguments below are fine.
    const auto parse = [](std::string_view item, std::string_view vault, std::string_view entry) {
        return VelthorCryptoParse(reinterpret_cast<const uint8_t*>(item.data()), static_cast<int64_t>(item.size()),
                                  reinterpret_cast<const uint8_t*>(vault.data()), static_cast<int64_t>(vault.size()),
                                  reinterpret_cast<const uint8_t*>(entry.data()), static_cast<int64_t>(entry.size()));
    };
    EXPECT_EQ(parse(item, std::string(vaultID) + "0", entryText), 0u) << "27-byte vault id";
    EXPECT_EQ(parse(item, "0123456789ABCDEFGHIJKLMNOP", entryText), 0u) << "upper-case vault id";
    // The export uses the shared registry, which other tests may already have used, so the test
    // keeps the first number instead of expecting 1.
    const std::uint64_t first = parse(item, vaultID, entryText);
    ASSERT_NE(first, 0u);
    VelthorCryptoDestroy(first);
    // Destroying the first handle must not free its number: if the first was 5, this one is 6.
    EXPECT_EQ(parse(item, vaultID, entryText), first + 1) << "handles rise by one and are never reused";
    VelthorCryptoDestroy(first + 1);
}

// Signs through the C export and returns nullopt on failure. Empty data goes in as a null pointer,
// which the interface accepts with length 0.
std::optional<Bytes> signByHandle(std::uint64_t handle, ByteView data, std::uint32_t flags) {
    uint8_t* output = nullptr;
    int64_t length = 0;
    const int32_t result = VelthorCryptoSign(handle, data.empty() ? nullptr : data.data(),
                                             static_cast<int64_t>(data.size()), flags, &output, &length);
    std::optional<Bytes> blob;
    // The bytes are copied before the C buffer is freed; after a failure output is null and the
    // free does nothing.
    if (result == 0) blob = Bytes(output, output + length);
    VelthorCryptoFree(output);
    return blob;
}

// Asks the SSH export to verify the signature and takes its success code as the answer. The
// request can be put together as plain text because base64 and decimal numbers contain nothing
// that JSON must escape.
bool verifies(const Bytes& publicWire, ByteView payload, const Bytes& signature, std::uint32_t flags) {
    const std::string request = R"({"op":"verify","publicKey":")" + base::encodeBase64(publicWire) + R"(","payload":")" +
                                base::encodeBase64(payload) + R"(","flags":)" + std::to_string(flags) + R"(,"signature":")" +
                                base::encodeBase64(signature) + R"("})";
    return testing::callExport(&VelthorCryptoRealmSSH, request).has_value();
}

TEST_F(Catalog, HandlesSignUntilDestroyed) {
    const std::string item = item_.dump();
    const std::string entryText = entry_.dump();
    const std::uint64_t handle =
        VelthorCryptoParse(reinterpret_cast<const uint8_t*>(item.data()), static_cast<int64_t>(item.size()),
                           reinterpret_cast<const uint8_t*>(vaultID.data()), 26,
                           reinterpret_cast<const uint8_t*>(entryText.data()), static_cast<int64_t>(entryText.size()));
    ASSERT_NE(handle, 0u);
    const Bytes data = testing::bytes("sign me");
    const auto blob = signByHandle(handle, data, 0);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(verifies(ed25519_->publicWire, data, *blob, 0));
    // The handle must survive a refused request, since the calls after this one still sign with
    // it.
    EXPECT_FALSE(signByHandle(handle, data, 2)) << "Ed25519 under flags 2";
    EXPECT_TRUE(signByHandle(handle, Bytes{}, 0)) << "the empty data is signed";
    // 262144 bytes is the most that may be signed in one call; the next line goes one byte over.
    EXPECT_TRUE(signByHandle(handle, Bytes(262144, 1), 0));
    EXPECT_FALSE(signByHandle(handle, Bytes(262145, 1), 0));
    VelthorCryptoDestroy(handle);
    EXPECT_FALSE(signByHandle(handle, data, 0)) << "a destroyed handle";
    // Destroying the same handle again must do nothing.
    VelthorCryptoDestroy(handle);
}

TEST_F(Catalog, RsaItemSignsWithSha2Only) {
    const json entry = entryFor(rsa_->publicLine, rsa_->publicWire, "RSA");
    cryptobridge::Registry registry;
    const std::uint64_t handle = registry.Parse(itemFor(entry, rsa_->privateKey).dump(), vaultID, entry.dump());
    // A registry of its own starts counting at 1, whatever the other tests have done with the
    // shared one.
    EXPECT_EQ(handle, 1u);
    const Bytes data = testing::bytes("rsa data");
    // Each signature is verified under the flags it was made with, so a signature made with the
    // wrong hash would show up here.
    for (const std::uint32_t flags : {2u, 4u}) {
        const Bytes blob = registry.Sign(handle, data, flags);
        EXPECT_TRUE(verifies(rsa_->publicWire, data, blob, flags)) << flags;
    }
    // An RSA key has no signature to offer for flags 0, while an Ed25519 key signs under exactly
    // that value in the tests above.
    EXPECT_THROW(registry.Sign(handle, data, 0), crypto::CoreCryptoError);
    // The handle after the only one issued is unknown, so the call fails although its flags would
    // suit the key.
    EXPECT_THROW(registry.Sign(handle + 1, data, 2), crypto::CoreCryptoError);
}

TEST_F(Catalog, HandleSpaceRunsOut) {
    // The argument is the last number taken as used, so one handle is left: the largest 64-bit
    // value.
    cryptobridge::Registry registry(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(registry.Parse(item_.dump(), vaultID, entry_.dump()), std::numeric_limits<std::uint64_t>::max());
    // One more step would wrap round to 0, the value that means no handle, so Parse must throw
    // instead.
    EXPECT_THROW(registry.Parse(item_.dump(), vaultID, entry_.dump()), crypto::CoreCryptoError);
}

// Four threads parse, sign and destroy on one registry at the same time. They share the item and
// entry texts, which are only read, and count their results in an atomic.
TEST_F(Catalog, RegistryServesManyThreads) {
    cryptobridge::Registry registry;
    const std::string item = item_.dump();
    const std::string entry = entry_.dump();
    std::vector<std::thread> threads;
    std::atomic<int> signatures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const std::uint64_t handle = registry.Parse(item, vaultID, entry);
                const Bytes blob = registry.Sign(handle, testing::bytes("x"), 0);
                if (!blob.empty()) ++signatures;
                registry.Destroy(handle);
            }
        });
    }
    // All threads must have ended before the count is read and before the registry they refer to
    // goes away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(signatures.load(), 20);
    // Four threads with five rounds each used handles 1 to 20, so 21 shows that no number was
    // skipped or given out twice.
    EXPECT_EQ(registry.Parse(item, vaultID, entry), 21u);
}

}  // namespace
}  // namespace velthor::core::archive
