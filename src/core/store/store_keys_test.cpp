// The storage key and everything derived from it, against vectors computed
// independently with Python's hmac and hashlib.

#include "base/bytes.hpp"
#include "core/store/store_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/secret_store.hpp"

namespace velthor::core::store {
namespace {

using base::SecretBytes;

// High nibble first, so byte 0x37 becomes "37".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

// Gives the bytes 0, 1, 2 and so on; the cast would wrap past 255, but the sizes used here stay at
// 33 or below.
SecretBytes counting(std::size_t size) {
    SecretBytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(i);
    }
    return out;
}

// Vectors (storage key = bytes 0..31):
// /usr/bin/python3 -c '
// import hmac, hashlib, base64
// sk = bytes(range(32))
// def hkdf(salt, ikm, info, n=32):
//     prk = hmac.new(salt if salt else b"\0"*32, ikm, hashlib.sha256).digest()
//     return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()[:n]
// print("request", hkdf(b"", sk, b"velthor/v3/requests/sqlcipher").hex())
// ctx = b"[\"27nHJzgwMZ1kJ6QqK6nyNUcbLbWvT9kCtmtN7ikEG7z8b\",\"vJb8k8OW6acGnC9Y0dtmtS2aKQYIKucKJgSDX0kP9bPg\",\"replica-sqlcipher-1\"]"
// tok = b"ops_eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSJ9"
// tag = hmac.new(sk, ctx + tok, hashlib.sha256).digest()
// print("tag", tag.hex())
// print("file", base64.urlsafe_b64encode(tag).rstrip(b"=").decode() + ".sqlite")
// print("replica", hkdf(tag, sk, b"velthor/v3/replica/sqlcipher").hex())'
TEST(StoreKeys, DerivedKeysTagAndFileNameMatchIndependentVectors) {
    // The same bytes as sk in the script above.
    const SecretBytes storage = counting(32);
    // A mismatch here means that request stores written with the earlier derivation would no
    // longer open.
    EXPECT_EQ(hex(requestStoreKey(storage)), "cb2c67166c92cf22b0da2df2f6e5c3797b0cbd556587a264e2a6391e5edddf37");

    // The context is compared as text before it is hashed, so a formatting change shows up here
    // directly and not only as a different tag.
    const std::string context = replicaKeyContext("27nHJzgwMZ1kJ6QqK6nyNUcbLbWvT9kCtmtN7ikEG7z8b",
                                                  "vJb8k8OW6acGnC9Y0dtmtS2aKQYIKucKJgSDX0kP9bPg");
    EXPECT_EQ(context,
              R"(["27nHJzgwMZ1kJ6QqK6nyNUcbLbWvT9kCtmtN7ikEG7z8b","vJc2s7ER5cuTiQ6W3wdvkS8pCCMXSdtCQkDVD8uS7cDi",)"
              R"("replica-sqlcipher-1"])");
    // The file name and replica key checks below take this tag as input, so a wrong tag makes them
    // fail too.
    const ReplicaTag tag = replicaTag(storage, context, base::asBytes("ops_eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSJ9"));
    EXPECT_EQ(hex(tag), "3788db55d40e189c5c0e00d01f474b902f30becc8c123e1bec7b95ffa1c268d2");
    // The first tag bytes 37 88 db split into the 6-bit values 13, 56, 35 and 27, which give
    // "N4jb". The underscore near the end pins the URL alphabet, and the name has no '=' before
    // the extension.
    EXPECT_EQ(replicaFileName(tag), "N4jbVdQOGJxcDgDQH0dLkC8wvsyMEj4b7HuV_6HCaNI.sqlite");
    EXPECT_EQ(hex(replicaDatabaseKey(storage, tag)),
              "15591574b5ac73cb307467f46941891749eb8c298efa4a873cc1e811ba62e5a3");
}

TEST(StoreKeys, KeyContextEscapesLikeTheJsonEncoder) {
    // The second input is q, a quote, a backslash, a newline and byte 1, so it covers short
    // escapes as well as the four-digit form.
    EXPECT_EQ(replicaKeyContext("a/b", "q\"\\\n\x01"), R"(["a\/b","q\"\\\n\u0001","replica-sqlcipher-1"])");
    const SecretBytes storage = counting(32);
    // JSON readers treat both spellings of the slash as equal, but the tag is taken over the raw
    // bytes. Dropping the slash escape would therefore lead to another file and another key.
    EXPECT_NE(replicaTag(storage, replicaKeyContext("a/b", "k"), base::asBytes("t")),
              replicaTag(storage, R"(["a/b","k","replica-sqlcipher-1"])", base::asBytes("t")));
    try {
        // Byte 0xff occurs nowhere in well-formed UTF-8, so the realm is refused before the device
        // key is looked at.
        replicaKeyContext("\xff", "k");
        FAIL() << "invalid UTF-8 accepted";
    } catch (const StoreKeyError& error) {
        EXPECT_EQ(error.code(), StoreKeyErrorCode::invalidContext);
    }
}

TEST(StoreKeys, StorageKeyIsCreatedOnceAndThenRead) {
    platform::InMemorySecretStore keychain;
    const SecretBytes first = storageKey(keychain);
    EXPECT_EQ(first.size(), 32u);
    // A second creation would draw new random bytes, so equality shows that the stored key was
    // read back.
    EXPECT_EQ(storageKey(keychain), first);
    const auto stored = keychain.read(storageKeyService, storageKeyAccount);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, first);
}

TEST(StoreKeys, StoredKeyOfAnotherLengthIsLockedAndLeftAlone) {
    // One byte to either side of the required 32, so both a short and a long key are covered.
    for (const std::size_t size : {31u, 33u}) {
        platform::InMemorySecretStore keychain;
        const SecretBytes wrong = counting(size);
        keychain.write(storageKeyService, storageKeyAccount, wrong);
        try {
            storageKey(keychain);
            // FAIL returns from the test, so a key accepted at 31 bytes ends it before 33 is
            // tried.
            FAIL() << size;
        } catch (const StoreKeyError& error) {
            EXPECT_EQ(error.code(), StoreKeyErrorCode::locked);
        }
        // Shows that the refused key was neither replaced nor cut to length.
        EXPECT_EQ(*keychain.read(storageKeyService, storageKeyAccount), wrong) << size;
    }
}

// Another process adds the key between our read (none) and our create.
class RacingSecretStore final : public platform::SecretStore {
public:
    // Forwards unchanged, so the first read finds nothing and storageKey goes on to create.
    std::optional<platform::SecretItem> readItem(std::string_view service, std::string_view account) override {
        return inner.readItem(service, account);
    }
    void writeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) override {
        inner.writeItem(service, account, value, generic);
    }
    platform::SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> value,
                                            std::span<const std::uint8_t> generic) override {
        // Stores the winner just before delegating, so the inner store finds an item already
        // present and the caller's value must lose.
        inner.writeItem(service, account, winner, {});
        return inner.createItemIfAbsent(service, account, value, generic);
    }
    bool remove(std::string_view service, std::string_view account) override { return inner.remove(service, account); }
    std::vector<std::string> listAccounts(std::string_view service) override { return inner.listAccounts(service); }

    platform::InMemorySecretStore inner;
    // Has the required 32 bytes, so it passes the length check, and its fixed pattern tells it
    // apart from a random key.
    SecretBytes winner = counting(32);
};

TEST(StoreKeys, ALostCreationRaceAnswersTheWinnersKey) {
    RacingSecretStore keychain;
    // Takes the creation path: the read is empty, a fresh key is generated, and the answer of the
    // store is returned in its place.
    EXPECT_EQ(storageKey(keychain), keychain.winner);
    // Takes the read path, which must agree with what the lost race answered.
    EXPECT_EQ(storageKey(keychain), keychain.winner);
}

TEST(StoreKeys, KeychainFailureIsLocked) {
    // A keychain folder that is not private is refused by the file store.
    const auto root = std::filesystem::temp_directory_path() / ("velthor-keys-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // Group read is the one permission beyond the owner's, which is enough for the refusal.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
    // Built outside the try block, so an exception from the constructor would fail the test; the
    // expected error has to come out of storageKey.
    platform::FileSecretStore keychain(root);
    try {
        storageKey(keychain);
        // Unlike FAIL, this does not return, so the folder is still removed below.
        ADD_FAILURE() << "a non-private keychain was used";
    } catch (const StoreKeyError& error) {
        EXPECT_EQ(error.code(), StoreKeyErrorCode::locked);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velthor::core::store
