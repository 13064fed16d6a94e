/*
 * Drives enrollment imports, and the retirements of old push registrations that follow them,
 * through a runtime on the harness's loop. A test prepares the keychain, defaults, journals or
 * queued broker answers, runs a runtime coroutine to its end, and then reads what is left: the
 * root item, the version, the recorded registrations and the sleeps. Retirement delivery is tested
 * both as the background result of an import and by calling it directly on hand-made records. The
 * last test needs no runtime and checks the classification of identity errors by itself.
 */
#include "core/runtime/realm_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/realm_runtime_test_support.hpp"
#include "identity/approver_key_storage.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_runtime_enrollment_test {

using namespace runtime_testing;
using identity::testing::EnrollmentRealm;

// Holds two separate realms, so a test can import the same realm again or switch to another one
// and compare the outcomes.
struct RuntimeEnrollment : ::testing::Test, RuntimeHarness {
    EnrollmentRealm world;
    EnrollmentRealm other;

    // The stored root item when it is the first realm's; an item of another
    // realm reads as one that matches no expectation.
    std::optional<RealmRootItem> stored() {
        // The raw key is looked up first, so an empty result means that nothing is stored at all.
        // A leftover item of another realm yields the placeholder instead, which makes
        // EXPECT_FALSE(stored()) fail rather than pass by accident.
        if (!defaultsData(defaults, RealmRootItem::defaultsKey)) return std::nullopt;
        return RealmRootItem::load(defaults, world.rootText).value_or(RealmRootItem{"<another realm>", "", ""});
    }
};

// The steps build on each other: each import starts from the identity and root item the one before
// it left, so their order matters.
TEST_F(RuntimeEnrollment, RootItemKeepReplaceRemoveTable) {
    const protocol::MacRealmRootItem given{"Root keys", "vault-1"};
    // No identity before: an import without a root item removes a stored one.
    RealmRootItem{"Old", "somewhere", "v"}.save(defaults);
    // The old item goes whatever realm it names, because no identity was stored and there is no
    // previous realm to match the imported one.
    loop.run(runtime->configure(enrollmentIn(world), std::nullopt));
    EXPECT_FALSE(stored());
    // A given root item is stored under the imported realm.
    loop.run(runtime->configure(enrollmentIn(world), given));
    EXPECT_EQ(stored(), (RealmRootItem{"Root keys", world.rootText, "vault-1"}));
    // Same realm, no root item: kept.
    loop.run(runtime->configure(enrollmentIn(world), std::nullopt));
    EXPECT_EQ(stored(), (RealmRootItem{"Root keys", world.rootText, "vault-1"}));
    // Same realm with a root item: replaced.
    loop.run(runtime->configure(enrollmentIn(world), protocol::MacRealmRootItem{"New", "vault-2"}));
    EXPECT_EQ(stored(), (RealmRootItem{"New", world.rootText, "vault-2"}));
    // A failed import leaves the item and clears the guard.
    EXPECT_ANY_THROW(loop.run(runtime->configure(Bytes{'x'}, std::nullopt)));
    // The single byte fails inside the import, ahead of the step that saves or removes the item.
    EXPECT_EQ(stored(), (RealmRootItem{"New", world.rootText, "vault-2"}));
    EXPECT_FALSE(state().configurationChanging);
    // Another realm, no root item: removed.
    loop.run(runtime->configure(enrollmentIn(other), std::nullopt));
    EXPECT_FALSE(stored());
    // The realm answer is cached per version; the reset inside the import raised the version, so
    // the first realm must not come back here.
    EXPECT_EQ(loop.run(runtime->enrolledRealm()), other.rootText);
}

TEST_F(RuntimeEnrollment, UnreadableStoredIdentityDoesNotBlockAnImport) {
    keychain.write(identity::RealmIdentityStore::keychainService, identity::RealmIdentityStore::enrollmentAccount,
                   base::asBytes(std::string_view("not an envelope")));
    // The item names the very realm about to be imported. Its removal therefore shows that the
    // decision rests on the stored identity, which cannot be read, and not on the realm written in
    // the item.
    RealmRootItem{"Old", world.rootText, "v"}.save(defaults);
    loop.run(runtime->configure(enrollmentIn(world), std::nullopt));
    EXPECT_FALSE(stored());  // no previous realm: the item goes
    EXPECT_TRUE(loop.run(runtime->isEnrolled()));
}

TEST_F(RuntimeEnrollment, EnrollmentWithAServiceAccountTokenIsRefusedBeforeTheReset) {
    const auto before = state().configurationVersion;
    // The token passed as the last argument is what gets the document refused; the roles and the
    // device key are not the reason.
    const auto text = world.issue(devicePublicKey(), {identity::RealmRole::requester, identity::RealmRole::approver},
                                  std::string_view("ops_token_value"));
    try {
        loop.run(runtime->configure(Bytes(text.begin(), text.end()), std::nullopt));
        ADD_FAILURE() << "import accepted";
    } catch (const schema::RealmEnrollmentFailureError& error) {
        EXPECT_EQ(error.failure(), schema::RealmEnrollmentFailure::macRequiresSeparateToken);
    }
    // An equal version proves that the refusal came before the reset, which would have added one.
    // The device also stays unenrolled, as nothing was committed.
    EXPECT_EQ(state().configurationVersion, before);
    EXPECT_FALSE(loop.run(runtime->isEnrolled()));
}

TEST_F(RuntimeEnrollment, ImportOfAnotherRealmStagesAndDeliversARetirement) {
    enroll(world);
    // The old registration has a journal, so it owes an unregistration.
    const auto connected = loop.run(runtime->connectPush());
    ASSERT_TRUE(connected);
    journals.insert_or_assign(core::approval::journalKeyHash(*connected), Journal{"production", now() - 10, false});
    loop.run(runtime->resetConfiguration());  // the reconciler lets go of the old key
    loop.run(runtime->configure(enrollmentIn(other), std::nullopt));
    // The import only queues the delivery, so the background work has to end before the
    // registrations are read.
    loop.run(runtime->backgroundSettled());
    ASSERT_EQ(registrations.size(), 1u);
    // The request goes out for the first realm although the second is enrolled by now: a
    // retirement carries its own key.
    EXPECT_EQ(registrations[0].realm, world.rootText);
    EXPECT_TRUE(loop.run(runtime->state()).configurationVersion > 0);
    EXPECT_TRUE(RealmPushRetirements::keychain(keychain).all().empty());
    // Delivered: the old journal no longer owes an unregistration.
    EXPECT_FALSE(journals.at(core::approval::journalKeyHash(*connected)).pendingUnregister);
}

// The disposition of each broker answer, and the backoff between cycles.
TEST_F(RuntimeEnrollment, RetirementDispositionAndBackoff) {
    auto retirements = RealmPushRetirements::keychain(keychain);
    // `finished` tells whether the first answer settles the record; otherwise it is tried again
    // after a wait.
    struct Case {
        const char* name;
        std::exception_ptr answer;
        bool finished;
    };
    const std::vector<Case> cases{
        {"404 delivered", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(404)), true},
        {"400", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(400)), true},
        {"401", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(401)), true},
        {"403", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(403)), true},
        {"408", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(408)), false},
        {"429", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(429)), false},
        {"500", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(500)), false},
        {"503", std::make_exception_ptr(schema::RealmRequestError::publicationRejected(503)), false},
        {"transport", std::make_exception_ptr(std::runtime_error("connection reset")), false},
    };
    // The rows share one fixture, so the recorded calls and sleeps are emptied for each row and a
    // fresh record is saved.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registrations.clear();
        sleeps.clear();
        const JournalKey key{"realm-old", "https://old.velthor.test", Bytes(33, 2)};
        retirements.save(RealmPushRetirement::make(now(), key, Bytes{9}));
        // The first answer is the case's; every later one is a 503.
        brokerAnswers.assign(20, std::make_exception_ptr(schema::RealmRequestError::publicationRejected(503)));
        // Twenty answers are more than the eight a retried record uses up, so the queue does not
        // run out within a row.
        brokerAnswers[0] = c.answer;
        auto pass = start(runtime->deliverRetirements());
        loop.finish(pass);
        EXPECT_TRUE(retirements.all().empty());
        if (c.finished) {
            // One call and no sleep, although more answers are queued: a 404 counts as delivered,
            // and 400, 401 and 403 are not worth repeating.
            EXPECT_EQ(registrations.size(), 1u);
            EXPECT_TRUE(sleeps.empty());
        } else {
            // Retried until the record expired 900 s after its issue.
            EXPECT_EQ(sleeps, (std::vector<std::int64_t>{10, 20, 40, 80, 160, 300, 300}));
            // One attempt at the start and one after each of the seven waits make eight. The waits
            // double from 10 to 160, the next is held at 300 instead of 320, and together they
            // reach 910 s; after six it was 610, still inside the 900 s.
            EXPECT_EQ(registrations.size(), 8u);
        }
    }
}

TEST_F(RuntimeEnrollment, RetirementOfTheCurrentRegistrationIsDeletedUnsentAndFutureOnesWait) {
    enroll(world);
    auto retirements = RealmPushRetirements::keychain(keychain);
    // This record has the realm and origin of the enrollment in force, so it must vanish without a
    // broker call.
    retirements.save(RealmPushRetirement::make(now(), JournalKey{world.rootText, std::string(identity::testing::enrollmentOrigin), Bytes(33, 2)}, Bytes{1}));
    // Issued 30 s ahead of the clock, so the pass has to sleep exactly that long before sending
    // it.
    retirements.save(RealmPushRetirement::make(now() + 30, JournalKey{"realm-old", "https://old.velthor.test", Bytes(33, 3)}, Bytes{2}));
    auto pass = start(runtime->deliverRetirements());
    loop.finish(pass);
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{30}));
    // Asserted, not expected, because the next line indexes the first element. A count of one also
    // shows that the current realm's record was not sent.
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].realm, "realm-old");
    EXPECT_TRUE(retirements.all().empty());
}

// A stored identity that fails to load with one of these counts as no
// enrollment; every other failure (a cancellation among them) is passed on.
TEST(RuntimeEnrollmentIdentity, OnlyAnUnreadableStoredIdentityCountsAsNoEnrollment) {
    using identity::ApproverIdentityClientError;
    using identity::ApproverIdentityClientErrorCode;
    // Two rows share the type ApproverIdentityClientError and differ only in the code, which shows
    // that the code decides. Both forms of cancellation must give false, or runConfigure would
    // take a cancelled load for a missing enrollment and go on importing. The thrown integer
    // covers an exception outside the std::exception hierarchy.
    const struct {
        const char* name;
        std::exception_ptr failure;
        bool unreadable;
    } rows[] = {
        {"protocol failure",
         std::make_exception_ptr(identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken)), true},
        {"decoding failure",
         std::make_exception_ptr(schema::JsonDecodingError(schema::JsonDecodingError::Kind::dataCorrupted, "", "")),
         true},
        {"enrollment failure",
         std::make_exception_ptr(schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::unreadable)),
         true},
        {"saved identity unavailable",
         std::make_exception_ptr(ApproverIdentityClientError(ApproverIdentityClientErrorCode::savedIdentityUnavailable)),
         true},
        {"credential access unavailable",
         std::make_exception_ptr(
             ApproverIdentityClientError(ApproverIdentityClientErrorCode::credentialAccessUnavailable)),
         false},
        {"request failure", std::make_exception_ptr(schema::RealmRequestError::unavailable()), false},
        {"task cancelled", std::make_exception_ptr(platform::async::TaskCancelled()), false},
        {"aborted Asio operation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), false},
        {"no std::exception", std::make_exception_ptr(7), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isUnreadableIdentity(row.failure), row.unreadable) << row.name;
    }
}

}  // namespace realm_runtime_enrollment_test
}  // namespace
}  // namespace velthor::core::runtime
