/*
 * Drives RealmIdentityStore with enrollments issued by test realms, first on one event loop over a
 * file-backed secret store, then on two loops over a recording one. The single-loop tests follow
 * an enrollment from issue through import and load to the opening of packets, and pin the failure
 * that altered documents and damaged device keys give. The two-loop tests leave the key storage's
 * loop idle to hold a load inside its key read, and let an import or a clear run meanwhile.
 * Failures are compared as the short texts that failureOf returns.
 */
#include "identity/identity_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "identity/approval_request.hpp"
#include "identity/enrollment_test_support.hpp"
#include "identity/frame.hpp"
#include "identity/keychain_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using platform::async::TestLoop;

constexpr std::string_view storeService = RealmIdentityStore::keychainService;
constexpr std::string_view keyAccount = ApproverKeyStorage::privateKeyKey;

// The packet a relay message carries, as an approver receives it from the
// broker.
Bytes packetOf(const EnrollmentRealm& realm, ByteView relayMessage) {
    // The root text is passed twice, as the root key and as the realm, because a realm is named by
    // its root key's text.
    const auto read = readRealmCredential(relayMessage, realm.rootText, realm.rootText, testNow,
                                          RealmTokenShape::message, RealmCredentialKind::routing);
    return realmBytesFact("packet", read.messageFacts());
}

// A text that decodes to the same bytes as `text` but is not their canonical
// base64url form (an unused low bit of the last character set), or none when
// the text has no unused bits.
std::optional<std::string> nonCanonical(std::string text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A length divisible by 4 means whole groups of three bytes, in which all six bits of the last
    // character carry data. Two left-over characters hold 12 bits for 8 bits of data, three hold
    // 18 for 16, so in both cases the lowest bit is spare.
    if (text.size() % 4 == 0) return std::nullopt;
    // A character's index in the alphabet is its six-bit value, so XOR with 1 flips just the
    // lowest bit. For one zero byte, \"AA\" becomes \"AB\": 'A' is 0, 'B' is 1, and the first
    // eight bits stay zero.
    text.back() = alphabet[alphabet.find(text.back()) ^ 1];
    return text;
}

// The store gets no storage executor of its own here, so its key storage shares the one loop and
// loop.run can carry a call to its end.
class RealmIdentityStoreTest : public ::testing::Test {
protected:
    TestLoop loop;
    platform::testing::TempDirectory directory;
    platform::FileSecretStore keychain{directory.path()};
    EnrollmentRealm realm;
    // Declared last because it refers to the loop, its clock and the keychain, which must be built
    // before it and outlive it.
    RealmIdentityStore store{loop.executor(), keychain, loop.clock()};

    std::string deviceKey() { return loop.run(store.publicKey()); }

    // This device's signer, as the key storage keeps it.
    ApproverSigningKey deviceSigner() {
        // Needs an earlier deviceKey() call: the scalar is dereferenced without a check, and the
        // key item exists only once the store has made it.
        const auto scalar = keychain.read(storeService, keyAccount);
        return ApproverSigningKey(crypto::P256PrivateKey::fromRaw(*scalar));
    }

    std::string enrollment(std::vector<RealmRole> roles = {RealmRole::requester, RealmRole::approver},
                           std::optional<std::string_view> token = std::nullopt) {
        // Asking for the device key creates it when there is none, so the envelope is sealed for
        // the key that the store will later open it with.
        return realm.issue(deviceKey(), std::move(roles), token);
    }

    RealmEnrollmentDocument import(const std::string& envelope, bool requiresApprover = false) {
        return loop.run(store.importDocument(bytesOf(envelope), requiresApprover));
    }

    RealmIdentityMaterial loaded() {
        auto material = loop.run(store.load());
        // Turns an empty result into a clear test failure instead of a dereference of nothing.
        if (!material) throw std::logic_error("nothing loaded");
        return std::move(*material);
    }
};

TEST_F(RealmIdentityStoreTest, NothingStoredLoadsNothingAndCreatesNoDeviceKey) {
    EXPECT_FALSE(loop.run(store.load()).has_value());
    EXPECT_FALSE(loop.run(store.isEnrolled()));
    // Had load() or isEnrolled() made a device key, its account would be listed here.
    EXPECT_TRUE(keychain.listAccounts(storeService).empty());
}

TEST_F(RealmIdentityStoreTest, TheDeviceKeyIsMadeOnceAndOutlivesEnrollments) {
    const std::string first = deviceKey();
    // The same text twice shows that the second call read the stored key back instead of making
    // another.
    EXPECT_EQ(deviceKey(), first);
    import(enrollment());
    // Removes the enrollment item alone; the last check of this test would see a new key text if
    // the device key had gone with it.
    loop.run(store.clear());
    EXPECT_FALSE(loop.run(store.isEnrolled()));
    EXPECT_FALSE(loop.run(store.load()).has_value());
    EXPECT_EQ(deviceKey(), first);
}

TEST_F(RealmIdentityStoreTest, ImportedIdentityLoadsAndOpensRealPublicationsAndCancellations) {
    // The envelope carries a token so that the test can see it missing from the returned document
    // while the stored bytes stay exactly as issued.
    const std::string envelope = enrollment({RealmRole::requester, RealmRole::approver}, "ops_token");
    const RealmEnrollmentDocument imported = import(envelope, /*requiresApprover=*/true);
    EXPECT_FALSE(imported.serviceAccountToken.has_value());
    EXPECT_TRUE(loop.run(store.isEnrolled()));

    // Stored: the envelope exactly as pasted, in files only this user reads.
    const auto stored = keychain.read(storeService, RealmIdentityStore::enrollmentAccount);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->view(), envelope);
    EXPECT_EQ(keychain.listAccounts(storeService),
              (std::vector<std::string>{"_velthor_approver_private_key", "_velthor_realm_enrollment_v3_2"}));
    for (const auto& entry : std::filesystem::directory_iterator(directory / std::string(storeService))) {
        // The lock file holds no item, so its mode is not part of what is checked.
        if (entry.path().filename() == ".lock") continue;
        EXPECT_EQ(platform::testing::fileMode(entry.path()), 0600) << entry.path();
    }

    const RealmIdentityMaterial material = loaded();
    EXPECT_EQ(material.root.base58(), realm.rootText);
    EXPECT_EQ(material.signer.identity().publicKeyBase58(), deviceKey());
    // The documents can be equal because both paths drop the token, the import before it returns
    // and the load before it builds the material.
    EXPECT_EQ(material.document, imported);
    EXPECT_EQ(material.credential, decodeBase64URL(imported.credential));
    EXPECT_EQ(material.routingCredential, decodeBase64URL(imported.routingCredential));
    EXPECT_EQ(material.requestPublicKey, realm.requestPublicKey());
    ASSERT_TRUE(material.requestPrivateKey.has_value());
    EXPECT_EQ(*material.requestPrivateKey, realm.requestPrivateKey());

    // A requester elsewhere in the realm publishes a request...
    const TestDevice requester = realm.device({RealmRole::requester});
    const RealmReplyKey replyKey;
    const VerifiedRealmRequest request = VelthorIdentity::createRealmRequest(
        requester.credential, requester.signer, realm.rootKey, accessRequestInput(realm, replyKey.publicKey()));
    const Bytes publication = VelthorIdentity::createRealmPublication(request, requester.routing, requester.signer,
                                                                      realm.rootKey, realm.requestPublicKey());
    // Kept in a variable because the completion below is tied to the digest of this very packet.
    const Bytes requestPacket = packetOf(realm, publication);
    EXPECT_EQ(material.openRequest(requestPacket, testNow), request);

    // ...another approver completes it, and this device learns so.
    const TestDevice approver = realm.device({RealmRole::approver});
    const Bytes completion = VelthorIdentity::createRealmCompletion(
        request, realmTokenDigest(requestPacket), approver.credential, approver.routing, approver.signer,
        realm.rootKey, realm.requestPublicKey(), testNow);
    // Opening the completion's packet gives a cancellation, and matches() links it back to the
    // request that was published.
    EXPECT_TRUE(material.openCancellation(packetOf(realm, completion), testNow).matches(request));
}

TEST_F(RealmIdentityStoreTest, ARequesterOnlyIdentityOpensNoPackets) {
    import(enrollment({RealmRole::requester}));
    const RealmIdentityMaterial material = loaded();
    EXPECT_FALSE(material.requestPrivateKey.has_value());
    // These bytes need not form a real packet: without a request private key both calls fail
    // before they look at the content.
    const Bytes packet(100, 0x04);
    EXPECT_EQ(failureOf([&] { (void)material.openRequest(packet, testNow); }), "protocol.invalidToken");
    EXPECT_EQ(failureOf([&] { (void)material.openCancellation(packet, testNow); }), "protocol.invalidToken");
}

TEST_F(RealmIdentityStoreTest, PreparedImportHandsTheTokenToTheCallerAndStoresNothingUntilCommitted) {
    const Bytes data = bytesOf(enrollment({RealmRole::requester}, "ops_token"));
    // A requester's enrollment has no request private key, so asking for an approver refuses it
    // although it is valid otherwise. The same bytes are accepted below with the flag off.
    EXPECT_EQ(failureOf([&] { (void)loop.run(store.prepareImport(data, /*requiresApprover=*/true)); }),
              "protocol.invalidToken");

    PreparedRealmEnrollment prepared = loop.run(store.prepareImport(data, false));
    ASSERT_TRUE(prepared.vaultAccess.has_value());
    EXPECT_EQ(prepared.vaultAccess->view(), "ops_token");
    EXPECT_FALSE(prepared.document.serviceAccountToken.has_value());
    // The envelope is the input unchanged, so the token is still sealed in what will be stored,
    // though the document beside it has lost it.
    EXPECT_EQ(prepared.envelope, data);
    EXPECT_FALSE(loop.run(store.isEnrolled()));

    loop.run(store.commitImport(std::move(prepared)));
    EXPECT_TRUE(loop.run(store.isEnrolled()));
    // The stored bytes do contain the token; load() drops it each time it opens them.
    EXPECT_FALSE(loaded().document.serviceAccountToken.has_value()) << "the loaded identity never has the token";
}

TEST_F(RealmIdentityStoreTest, DocumentsThatDoNotFitThisDeviceOrItsRealmAreRefused) {
    // The order matters: deviceKey() makes the key item that deviceSigner() then reads.
    const ApproverSigningKey signer = [&] {
        (void)deviceKey();
        return deviceSigner();
    }();
    // Opened once as a valid starting point; each case below edits its own copy.
    const RealmEnrollmentDocument issued = openRealmEnrollmentEnvelope(bytesOf(enrollment()), signer);
    const ApproverSigningKey otherDevice{crypto::P256PrivateKey::generate()};
    const EnrollmentRealm otherRealm;
    const auto both = std::vector<RealmRole>{RealmRole::requester, RealmRole::approver};
    const auto otherScalar = crypto::P256PrivateKey::generate().raw();
    const auto rootX963 = realm.root.publicKey().x963();
    // A device credential text with unused bits to flip (its length varies
    // with its signatures).
    std::optional<std::string> nonCanonicalCredential;
    // The loop goes on until a credential's length is not divisible by 4. Device and roles fit the
    // document, so apart from its text form the credential is acceptable.
    while (!nonCanonicalCredential) {
        nonCanonicalCredential = nonCanonical(realm.credentialText(signer, RealmCredentialKind::device, both));
    }
    std::optional<std::string> nonCanonicalRouting;
    while (!nonCanonicalRouting) {
        nonCanonicalRouting = nonCanonical(realm.credentialText(signer, RealmCredentialKind::routing, both));
    }

    // `edit` changes the opened document before it is sealed again; `failure` is the expected
    // failureOf text, with \"ok\" for a document that must be accepted.
    struct Case {
        const char* name;
        std::function<void(RealmEnrollmentDocument&)> edit;
        std::string failure;
    };
    // The two credentials differ in how strictly their text is read: a spare bit set in the device
    // credential is refused, while the routing credential is merely decoded and passes. Padding on
    // the device credential fails in decoding, with a code of its own. The all-zero scalar gives
    // \"crypto\" because a P-256 private key must be at least 1, so it fails before the comparison
    // with the public key.
    const Case cases[] = {
        {"as issued", [](RealmEnrollmentDocument&) {}, "ok"},
        {"origin without a port", [](RealmEnrollmentDocument& d) { d.origin = "https://relay.example.com"; }, "ok"},
        {"origin ending in a slash", [](RealmEnrollmentDocument& d) { d.origin = "https://relay.example.com/"; },
         "protocol.invalidToken"},
        {"origin over http", [](RealmEnrollmentDocument& d) { d.origin = "http://relay.example.com"; },
         "protocol.invalidToken"},
        {"realm other than the root key", [&](RealmEnrollmentDocument& d) { d.realm = otherRealm.rootText; },
         "protocol.invalidToken"},
        {"request public key equal to the root key",
         [&](RealmEnrollmentDocument& d) { d.requestPublicKey = base::encodeBase64URL(rootX963); },
         "protocol.invalidToken"},
        {"credential of another device",
         [&](RealmEnrollmentDocument& d) {
             // Issued by the same realm with the right kind and roles, so the device it names is
             // all that does not fit.
             d.credential = realm.credentialText(otherDevice, RealmCredentialKind::device, both);
         },
         "protocol.invalidToken"},
        {"routing credential of another device",
         [&](RealmEnrollmentDocument& d) {
             d.routingCredential = realm.credentialText(otherDevice, RealmCredentialKind::routing, both);
         },
         "protocol.invalidToken"},
        {"routing credential with other roles",
         [&](RealmEnrollmentDocument& d) {
             // Fails the comparison of role sets: {approver} against {requester, approver}.
             d.routingCredential = realm.credentialText(signer, RealmCredentialKind::routing, {RealmRole::approver});
         },
         "protocol.invalidToken"},
        {"routing credential with the same roles in another order",
         [&](RealmEnrollmentDocument& d) {
             // The list is reversed, but the roles are compared as sets, so this one passes.
             d.routingCredential = realm.credentialText(signer, RealmCredentialKind::routing,
                                                        {RealmRole::approver, RealmRole::requester});
         },
         "ok"},
        {"routing credential in the credential's place",
         [&](RealmEnrollmentDocument& d) { d.credential = d.routingCredential; }, "protocol.invalidToken"},
        {"credential issued 61 s ahead of the clock",
         [&](RealmEnrollmentDocument& d) {
             // Together with the next case this fixes the limit for clocks that disagree: a lead
             // of 60 seconds is still accepted, 61 is not.
             d.credential = realm.credentialText(signer, RealmCredentialKind::device, both, testNow + 61);
         },
         "protocol.invalidToken"},
        {"credential issued 60 s ahead of the clock",
         [&](RealmEnrollmentDocument& d) {
             d.credential = realm.credentialText(signer, RealmCredentialKind::device, both, testNow + 60);
         },
         "ok"},
        {"credential text with padding", [](RealmEnrollmentDocument& d) { d.credential += "="; },
         "identity.invalidBiscuitEncoding"},
        {"credential text not canonical", [&](RealmEnrollmentDocument& d) { d.credential = *nonCanonicalCredential; },
         "protocol.invalidToken"},
        {"routing credential text not canonical",
         [&](RealmEnrollmentDocument& d) { d.routingCredential = *nonCanonicalRouting; }, "ok"},
        {"approver without the request private key", [](RealmEnrollmentDocument& d) { d.requestPrivateKey.reset(); },
         "protocol.invalidToken"},
        {"approver with another request private key",
         [&](RealmEnrollmentDocument& d) { d.requestPrivateKey = base::encodeBase64URL(otherScalar.span()); },
         "protocol.invalidToken"},
        {"request private key that is no scalar",
         [](RealmEnrollmentDocument& d) { d.requestPrivateKey = base::encodeBase64URL(Bytes(32, 0)); }, "crypto"},
        {"requester carrying the request private key",
         [&](RealmEnrollmentDocument& d) {
             // Both credentials become requester-only so that they agree with each other; the
             // request private key left in the document is then the one thing wrong.
             d.credential = realm.credentialText(signer, RealmCredentialKind::device, {RealmRole::requester});
             d.routingCredential = realm.credentialText(signer, RealmCredentialKind::routing, {RealmRole::requester});
         },
         "protocol.invalidToken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealmEnrollmentDocument document = issued;
        c.edit(document);
        // Sealed again for this device's own key, so the envelope opens and the edit reaches the
        // checks of the document.
        const Bytes data = bytesOf(realm.reseal(document, signer));
        EXPECT_EQ(failureOf([&] { (void)loop.run(store.prepareImport(data, false)); }), c.failure);
    }
    // Holds for the accepted cases too, since prepareImport() checks without storing.
    EXPECT_FALSE(loop.run(store.isEnrolled()));
}

TEST_F(RealmIdentityStoreTest, AFailingBeforeSaveStoresNothing) {
    import(enrollment());
    const EnrollmentRealm nextRealm;
    // Issued to the same device key as the enrollment already stored, so this device could open
    // either one.
    const Bytes next = bytesOf(nextRealm.issue(deviceKey(), {RealmRole::approver}, "next_token"));

    std::vector<std::string> seen;
    const auto refuse = [&](const std::string& realmText,
                            const std::optional<base::SecretBytes>& vaultAccess) -> asio::awaitable<void> {
        seen.push_back(realmText);
        // The token's bytes are recorded too, so the test can prove that the hook received them
        // and not just the realm.
        seen.emplace_back(vaultAccess ? vaultAccess->view() : "none");
        throw std::runtime_error("vault unreachable");
        // Not reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of the co_await on its result.
        co_return;
    };
    // \"other\" is the text for an exception outside the known error types, so the hook's own
    // exception came through the import unchanged.
    EXPECT_EQ(failureOf([&] { (void)loop.run(store.importDocument(next, false, refuse)); }), "other");
    EXPECT_EQ(seen, (std::vector<std::string>{nextRealm.rootText, "next_token"}));
    EXPECT_EQ(loaded().root.base58(), realm.rootText) << "the earlier identity stays";

    const auto accept = [&](const std::string&, const std::optional<base::SecretBytes>&) -> asio::awaitable<void> {
        co_return;
    };
    (void)loop.run(store.importDocument(next, false, accept));
    // The same bytes go in once the hook succeeds, which shows that the hook alone stopped the
    // first attempt.
    EXPECT_EQ(loaded().root.base58(), nextRealm.rootText);
}

TEST_F(RealmIdentityStoreTest, AStoredEnrollmentWithoutAUsableDeviceKeyFailsAndIsKept) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string failure;
    };
    // The three damages fail at different points: no key to read, a key one byte short of the
    // 32-byte scalar, and a sound key that the envelope was not sealed for. The last passes the
    // key read and fails only when the envelope is opened.
    const Case cases[] = {
        {"device key removed", [&] { keychain.remove(storeService, keyAccount); }, "client.savedIdentityUnavailable"},
        {"device key of 31 bytes", [&] { keychain.write(storeService, keyAccount, Bytes(31, 1)); },
         "identity.invalidApproverPrivateKey"},
        {"device key replaced", [&] { keychain.write(storeService, keyAccount, crypto::P256PrivateKey::generate().raw()); },
         "enrollment.forAnotherDevice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the damage of the previous case, so enrollment() below makes a new device
        // key and issues to it.
        keychain.remove(storeService, keyAccount);
        const std::string envelope = enrollment();
        import(envelope);
        c.damage();
        EXPECT_EQ(failureOf([&] { (void)loop.run(store.load()); }), c.failure);
        // The second load shows that the first neither repaired nor removed anything.
        EXPECT_EQ(failureOf([&] { (void)loop.run(store.load()); }), c.failure) << "every time";
        EXPECT_EQ(keychain.read(storeService, RealmIdentityStore::enrollmentAccount)->view(), envelope);
    }
}

// The store and its key storage on two test executors: the test runs the
// key storage's executor only when it lets the key read finish, so a load
// can be held inside its key read while other calls of the store run.
class RealmIdentityStoreReentrancy : public ::testing::Test {
protected:
    TestLoop storeLoop;
    TestLoop keyLoop;
    RecordingSecretStore keychain;
    // The fourth argument puts the key storage on keyLoop, while the store itself and its clock
    // stay with storeLoop.
    RealmIdentityStore store{storeLoop.executor(), keychain, storeLoop.clock(), keyLoop.executor()};
    std::optional<RealmIdentityMaterial> loaded;
    std::string loadFailure;
    // Kept apart from `loaded`, because an empty `loaded` is also the proper result of a load that
    // finds nothing stored.
    bool loadDone = false;

    void settle() {
        // Work on one loop can queue work on the other, as when a finished key read resumes the
        // store, so the rounds go on until neither loop had anything to do.
        while (storeLoop.runUntilIdle() + keyLoop.runUntilIdle() > 0) {
        }
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        // Used in place of storeLoop.run for operations that read the device key: they finish only
        // if keyLoop runs as well, which settle() sees to.
        std::optional<T> result;
        std::exception_ptr error;
        (void)platform::async::spawn(storeLoop.executor(),
                                     [&, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
                                         try {
                                             result.emplace(co_await std::move(operation));
                                         } catch (...) {
                                             // Carried out of the coroutine and thrown again
                                             // below, so that it surfaces in the test that called
                                             // run().
                                             error = std::current_exception();
                                         }
                                     });
        settle();
        if (error) std::rethrow_exception(error);
        if (!result) throw std::logic_error("the operation is still suspended");
        return std::move(*result);
    }

    // Starts a load and runs the store until the load waits for its key read.
    void startLoadHeldInItsKeyRead() {
        (void)platform::async::spawn(storeLoop.executor(), [this]() -> asio::awaitable<void> {
            try {
                loaded = co_await store.load();
            } catch (...) {
                // The exception is thrown again inside failureOf to get its text; after a
                // successful load the text stays empty.
                loadFailure = failureOf([error = std::current_exception()] { std::rethrow_exception(error); });
            }
            loadDone = true;
        });
        // Only the store's loop runs, so the load reads the envelope, asks for the key and stops
        // there, as nothing serves keyLoop.
        storeLoop.runUntilIdle();
        ASSERT_FALSE(loadDone);
    }

    std::string importFor(const EnrollmentRealm& realm) {
        const std::string envelope = realm.issue(run(store.publicKey()));
        (void)run(store.importDocument(bytesOf(envelope), false));
        return envelope;
    }
};

TEST_F(RealmIdentityStoreReentrancy, AnImportThatCompletesDuringTheKeyReadIsWhatLoadReturns) {
    const EnrollmentRealm first;
    const EnrollmentRealm second;
    importFor(first);
    // Prepared before the load starts, because preparing reads the device key: that would run
    // keyLoop and let the held load go on.
    PreparedRealmEnrollment prepared =
        run(store.prepareImport(bytesOf(second.issue(run(store.publicKey()))), false));
    const int readsBefore = keychain.reads(keyAccount);

    startLoadHeldInItsKeyRead();
    EXPECT_EQ(keychain.reads(keyAccount), readsBefore) << "the key read is still pending";
    // Committing needs no key, so the store's loop is enough and the load's key read stays
    // pending.
    storeLoop.run(store.commitImport(std::move(prepared)));
    settle();

    ASSERT_TRUE(loadDone);
    EXPECT_EQ(loadFailure, "");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->root.base58(), second.rootText) << "not the first key read combined with the old enrollment";
    // One read for each pass. The first import made the generation 1 and the load noted it; the
    // commit made it 2, so the first key read was discarded and the second pass read the key
    // again.
    EXPECT_EQ(keychain.reads(keyAccount), readsBefore + 2) << "the load started over after the import";
}

TEST_F(RealmIdentityStoreReentrancy, AKeyFailureIsOnlyReportedForAnEnrollmentThatStayed) {
    const EnrollmentRealm realm;
    importFor(realm);
    // The enrollment itself stays, so the load gets as far as the key and finds it missing.
    keychain.remove(RealmIdentityStore::keychainService, keyAccount);

    // Unchanged meanwhile: the missing key is the load's outcome.
    startLoadHeldInItsKeyRead();
    settle();
    ASSERT_TRUE(loadDone);
    EXPECT_EQ(loadFailure, "client.savedIdentityUnavailable");

    // Cleared meanwhile: the load starts over and finds nothing stored.
    loadDone = false;
    // The first half left its outcome in the fixture, and the second load must start from a clean
    // one.
    loadFailure.clear();
    startLoadHeldInItsKeyRead();
    // Runs while the key read is pending. The read still finds no key, but the generation has
    // moved on, so that failure is dropped and the next pass ends at the empty slot.
    storeLoop.run(store.clear());
    settle();
    ASSERT_TRUE(loadDone);
    EXPECT_EQ(loadFailure, "");
    EXPECT_FALSE(loaded.has_value());
}

}  // namespace
}  // namespace velthor::identity
