// The realm side of SSH signing against an in-memory session and a recording
// native function: leases, binding frames, the approval's outcomes and the
// version checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "core/ssh/testing/ssh_test_support.hpp"
#include "base/base64.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::ssh {
namespace {

using identity::RealmOutcome;
using identity::RealmResultKind;
using platform::async::Task;
using platform::async::TestLoop;
using testing::outcomeOf;
using testing::sshResponse;

const Bytes publicKey{1, 2, 3};  // "AQID"
// The base64 part has to decode to publicKey above, since the runtime finds a listed key by
// comparing blobs.
constexpr std::string_view publicKeyText = "ssh-ed25519 AQID";

// Runs a real RealmSSHRuntime on a test loop, with a scripted session and a native function that
// shows which private key it was given. Each test sets the session's answer, signs, and reads the
// result as a string.
class RealmSide : public ::testing::Test {
protected:
    RealmSide() {
        // Signs by wrapping the decoded private key, so key K1 gives sig(K1) and the result tells
        // which lease or approval it came from. signedWith also records the calls whose signature
        // never reaches the caller.
        native->install({.srp = unavailableNativeFunction, .ssh = [this](ByteView request) {
                             const auto json = nlohmann::json::parse(request.begin(), request.end());
                             const std::string key = json.value("privateKey", "");
                             const auto decoded = base::decodeBase64(key);
                             signedWith.push_back(decoded ? std::string(decoded->begin(), decoded->end()) : "?");
                             return SecretBytes(std::string_view("sig(" + signedWith.back() + ")"));
                         }});
        // Bound requests look the key up here, requests without a binding look in keys below. The
        // comment inside the public key text differs from the item's name, so a test can see which
        // of the two becomes the identity's comment.
        session->items[{"vault-id", "item-id"}] = RealmSSHItemRead{
            .vaultID = "vault-id", .itemID = "item-id", .names = {"Deploy key"},
            .sshPublicKey = std::string(publicKeyText) + " deploy@example"};
        session->keys = {ReplicaSSHKey{.item = "item-id", .publicKey = std::string(publicKeyText),
                                       .title = "Deploy key", .vault = "vault-id"}};
        runtime = RealmSSHRuntime::make(
            loop.executor(),
            {.monotonicClock = loop.clock(),
             .wallSeconds = [this] { return wall; },
             .session = [this]() -> asio::awaitable<std::shared_ptr<RealmSSHSession>> {
                 // Counted before the failure is thrown, so failed attempts count too.
                 ++sessionCalls;
                 if (sessionFails) {
                     throw schema::RealmRequestError::unavailable();
                 }
                 co_return session;
             },
             .isEnrolled = [this]() -> asio::awaitable<bool> {
                 ++enrollmentChecks;
                 co_return enrolled;
             },
             .native = native});
    }

    // Exported keys with a reuse window of `seconds`.
    void exportKey(std::string key, double seconds) {
        // The wall time is read when the request is answered, and the cast drops the fraction:
        // 1700000000.25 + 60 becomes 1700000060, which leaves a lease of 59.75 s.
        session->answer = [this, key, seconds](const identity::RealmOperation&) {
            return sshResponse(RealmOutcome::approved, RealmResultKind::sshKey, base::asBytes(key),
                               static_cast<identity::Seconds>(wall + seconds));
        };
    }

    // Resolves through the runtime on each call, so the source carries the version current at that
    // moment. The client name makes the context differ from the default one that requests without
    // a binding send.
    RealmSSHBinding binding(std::string id = "B1") {
        const RealmSSHSource source = loop.run(runtime->resolveSSHKey("vault-id", "item-id"));
        identity::RealmContext context;
        context.clientName = "agent";
        return RealmSSHBinding{.id = std::move(id), .context = std::move(context), .source = source};
    }

    // Returns once the loop has nothing left to do, which need not mean that the task is done:
    // with no answer set, the request stays parked in the session and the task is still waiting.
    Task<Bytes> sign(std::optional<RealmSSHBinding> through, Bytes payload = {9}, std::uint32_t flags = 0,
                     Bytes key = publicKey) {
        auto task = platform::async::spawn(loop.executor(), runtime->signSSH(std::move(key), std::move(payload),
                                                                             flags, std::move(through)));
        loop.runUntilIdle();
        return task;
    }

    // Gives the signature or the name of the error, so that one string comparison covers both
    // success and failure.
    std::string signature(const Task<Bytes>& task) {
        if (outcomeOf(task) != "ok") {
            return outcomeOf(task);
        }
        return testing::text(task.result());
    }

    std::size_t leases() { return loop.run(runtime->leaseCount()); }

    // Declared first and so destroyed last: the runtime below uses its executor and clock.
    TestLoop loop;
    std::shared_ptr<testing::InMemoryRealmSSHSession> session = std::make_shared<testing::InMemoryRealmSSHSession>();
    std::shared_ptr<RealmNativeCryptoProvider> native = std::make_shared<RealmNativeCryptoProvider>();
    std::shared_ptr<RealmSSHRuntime> runtime;
    std::vector<std::string> signedWith;
    // Stands still while the loop's clock advances; a test that needs the wall time to move must
    // set it. The fraction is exact in a double and shows how a reuse time in whole seconds is
    // cut.
    double wall = 1'700'000'000.25;
    int sessionCalls = 0;
    bool sessionFails = false;
    int enrollmentChecks = 0;
    bool enrolled = true;
};

// The answer changes to a new key before each group of calls, so an old key in a signature proves
// that a lease was used, and a new one that an approval was asked for.
TEST_F(RealmSide, ABindingReusesItsLeaseAndNeverSharesItWithoutOne) {
    exportKey("K1", 60);
    const RealmSSHBinding bound = binding();
    EXPECT_EQ(signature(sign(bound)), "sig(K1)");
    ASSERT_EQ(session->requests.size(), 1U);
    const auto& first = session->requests[0];
    ASSERT_NE(first.operation.asSSHSign(), nullptr);
    EXPECT_EQ(first.operation.asSSHSign()->scope, bound.source.scope);
    EXPECT_TRUE(first.operation.asSSHSign()->allowExport);
    EXPECT_EQ(first.context, bound.context);
    EXPECT_EQ(first.expectedScope, bound.source.scope);

    exportKey("K2", 60);
    EXPECT_EQ(signature(sign(bound)), "sig(K1)");  // from the lease
    EXPECT_EQ(session->requests.size(), 1U);

    // The item is the same as the binding's, yet the lease of B1 is not used, and the request
    // carries neither a context nor an expected scope.
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K2)");  // no binding: its own approval
    ASSERT_EQ(session->requests.size(), 2U);
    EXPECT_EQ(session->requests[1].context, identity::RealmContext{});
    EXPECT_EQ(session->requests[1].expectedScope, std::nullopt);

    exportKey("K3", 60);
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K2)");
    EXPECT_EQ(signature(sign(bound)), "sig(K1)");
    // The source equals that of B1, so the id alone separates the two leases. Together with the
    // one that has no binding, this makes three.
    EXPECT_EQ(signature(sign(binding("B2"))), "sig(K3)");  // another binding, another lease
    EXPECT_EQ(session->requests.size(), 3U);
    EXPECT_EQ(leases(), 3U);
}

// The lease lasts 59.75 s: the first step ends at 59.5 s with the lease still usable, the second
// lands exactly on the deadline.
TEST_F(RealmSide, AnExpiredLeaseAsksAgain) {
    exportKey("K1", 60);
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K1)");
    loop.advance(std::chrono::milliseconds(59'500));  // 60 s minus the 0.25 s fraction, minus a quarter
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K1)");
    EXPECT_EQ(session->requests.size(), 1U);
    loop.advance(std::chrono::milliseconds(250));  // the deadline: the expiry task removes the lease
    EXPECT_EQ(leases(), 0U);
    exportKey("K2", 60);
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K2)");
    EXPECT_EQ(session->requests.size(), 2U);
}

// No answer is set, so each request parks and the invalidation falls between the question and the
// approval. The approval itself is valid and must still be dropped.
TEST_F(RealmSide, AnInvalidationDuringTheApprovalGrantsNothing) {
    std::optional<RealmSSHBinding> bound;
    for (const bool withBinding : {false, true}) {
        if (withBinding) {
            // The first round has already invalidated once, so a binding made before the loop
            // would be stale here and its request would never reach the session.
            bound = binding();  // resolved under the current version
        }
        Task<Bytes> waiting = sign(bound);
        ASSERT_EQ(session->parked.size(), 1U) << withBinding;
        loop.run(runtime->invalidateSSHLeases());
        session->parked.back().resume(sshResponse(RealmOutcome::approved, RealmResultKind::sshKey,
                                                  base::asBytes("K1"), static_cast<identity::Seconds>(wall + 60)));
        session->parked.clear();
        loop.runUntilIdle();
        EXPECT_EQ(outcomeOf(waiting), "cancelled") << withBinding;
        // The version check comes before the exported key is used, so the native function is not
        // even called.
        EXPECT_TRUE(signedWith.empty());
        EXPECT_EQ(leases(), 0U);
    }
    // The binding resolved before the invalidation is stale for good.
    EXPECT_EQ(signature(sign(bound)), "cancelled");
    EXPECT_TRUE(loop.run(runtime->sshIdentities(bound->source)).empty());
    // One request from each round; the signing with the stale binding ended before it could ask.
    EXPECT_EQ(session->requests.size(), 2U);
}

// The largest payload is included in the limit: 262144 bytes pass and 262145 do not.
TEST_F(RealmSide, PayloadAndFlagLimitsComeFirst) {
    exportKey("K", 60);
    struct Case {
        std::size_t payload;
        std::uint32_t flags;
        std::string outcome;
    };
    // The first case leaves a lease that signs the later accepted ones, since neither payload nor
    // flags are part of a lease's key. The flags 3 and 5 add an unknown bit to an allowed value
    // and are refused.
    const Case cases[] = {
        {262'144, 0, "sig(K)"},
        {262'145, 0, "RealmProtocolError.invalidToken"},
        {1, 2, "sig(K)"},
        {1, 4, "sig(K)"},
        {1, 1, "RealmProtocolError.invalidToken"},
        {1, 3, "RealmProtocolError.invalidToken"},
        {1, 5, "RealmProtocolError.invalidToken"},
        {1, std::numeric_limits<std::uint32_t>::max(), "RealmProtocolError.invalidToken"},
    };
    for (const Case& c : cases) {
        const int callsBefore = sessionCalls;
        EXPECT_EQ(signature(sign(std::nullopt, Bytes(c.payload, 0x61), c.flags)), c.outcome)
            << c.payload << " " << c.flags;
        if (c.outcome != "sig(K)") {
            EXPECT_EQ(sessionCalls, callsBefore) << "refused before the session is asked";
        }
    }
}

// Nothing here may leave a lease: a finished signature has no key to keep, and the other cases end
// in an error.
TEST_F(RealmSide, ApprovalOutcomes) {
    struct Case {
        std::string name;
        RealmOutcome outcome;
        RealmResultKind kind;
        std::optional<double> reuse;  // seconds from now
        std::string expected;
    };
    // The raw result begins with a zero byte, hence the explicit length of 4; a plain literal
    // would end up empty. In the passed case the reuse time is 1700000000.25 - 0.25 = 1700000000,
    // a quarter of a second before the wall time.
    const Case cases[] = {
        {"signature", RealmOutcome::approved, RealmResultKind::sshSignature, std::nullopt, std::string("\0raw", 4)},
        {"signature with reuse", RealmOutcome::approved, RealmResultKind::sshSignature, 60.0, std::string("\0raw", 4)},
        {"denied", RealmOutcome::denied, RealmResultKind::sshSignature, std::nullopt, "RealmRequestError.unavailable"},
        {"error", RealmOutcome::error, RealmResultKind::none, std::nullopt, "RealmRequestError.unavailable"},
        {"key without reuse", RealmOutcome::approved, RealmResultKind::sshKey, std::nullopt,
         "RealmProtocolError.invalidToken"},
        {"key reuse passed", RealmOutcome::approved, RealmResultKind::sshKey, -0.25, "RealmRequestError.expired"},
        {"items", RealmOutcome::approved, RealmResultKind::items, 60.0, "RealmProtocolError.invalidToken"},
    };
    for (const Case& c : cases) {
        session->answer = [&](const identity::RealmOperation&) {
            std::optional<identity::Seconds> reuseUntil;
            if (c.reuse) {
                reuseUntil = static_cast<identity::Seconds>(wall + *c.reuse);
            }
            return sshResponse(c.outcome, c.kind, base::asBytes(std::string_view("\0raw", 4)), reuseUntil);
        };
        EXPECT_EQ(signature(sign(std::nullopt)), c.expected) << c.name;
        EXPECT_EQ(leases(), 0U) << c.name;
    }
    // A passed reuse time is noticed before signing, so the exported key is not used even once.
    EXPECT_TRUE(signedWith.empty());
    // With no lease kept, each case had to send its own request.
    EXPECT_EQ(session->requests.size(), std::size(cases));
}

// BAUG decodes to 4, 5, 6 and does not match. The entry i1 does, in spite of its doubled spaces,
// and comes before i2 with the same blob.
TEST_F(RealmSide, WithoutABindingTheFirstListedKeyIsAsked) {
    exportKey("K", 60);
    session->keys = {
        ReplicaSSHKey{.item = "bad", .publicKey = "ssh-ed25519", .title = "no blob", .vault = "v0"},
        ReplicaSSHKey{.item = "other", .publicKey = "ssh-ed25519 BAUG", .title = "other", .vault = "v0"},
        ReplicaSSHKey{.item = "i1", .publicKey = "ssh-ed25519  AQID  first", .title = "first", .vault = "v1"},
        ReplicaSSHKey{.item = "i2", .publicKey = std::string(publicKeyText), .title = "second", .vault = "v2"},
    };
    EXPECT_EQ(signature(sign(std::nullopt)), "sig(K)");
    ASSERT_EQ(session->requests.size(), 1U);
    EXPECT_EQ(session->requests[0].operation.asSSHSign()->scope,
              (identity::RealmScope{.vault = "v1", .item = "i1", .field = "private_key"}));
    // A blob that no listed key has is refused without asking for an approval.
    EXPECT_EQ(signature(sign(std::nullopt, {9}, 0, Bytes{4, 4})), "RealmProtocolError.invalidToken");

    const auto listed = loop.run(runtime->sshIdentities(std::nullopt));
    // The entry without a blob is left out; the two entries with the same blob are both listed.
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].comment, "other");
    EXPECT_EQ(listed[1], (SSHCoreIdentity{.blob = publicKey, .format = "ssh-ed25519", .comment = "first"}));
    sessionFails = true;
    EXPECT_TRUE(loop.run(runtime->sshIdentities(std::nullopt)).empty());
    // The lease from the first signature is still in the table, but the session is asked for
    // before the lease is looked up, so its failure reaches the caller. The listing above turns
    // the same failure into an empty list.
    EXPECT_EQ(signature(sign(std::nullopt)), "RealmRequestError.unavailable");
}

// The first half removes the item while a lease exists, the second changes its public key while an
// approval is pending.
TEST_F(RealmSide, ABoundKeyIsCheckedBeforeAndAfterTheApproval) {
    exportKey("K1", 60);
    const RealmSSHBinding bound = binding();
    EXPECT_EQ(signature(sign(bound)), "sig(K1)");
    EXPECT_EQ(leases(), 1U);

    // Gone from the vault: its leases are revoked.
    const auto item = session->items.extract({"vault-id", "item-id"});
    // The lease of K1 has not run out, but the item is looked up first and the missing item ends
    // the request.
    EXPECT_EQ(signature(sign(bound)), "OnePasswordError.notFound");
    EXPECT_TRUE(loop.run(runtime->sshIdentities(bound.source)).empty());
    EXPECT_EQ(leases(), 0U);
    session->items.insert({item.key(), item.mapped()});
    // The old source works again once the item is back, so revoking these leases did not advance
    // the version as an invalidation does.
    EXPECT_EQ(loop.run(runtime->sshIdentities(bound.source)).size(), 1U);

    // Changed between the request and the answer: nothing is signed or kept.
    session->answer = {};
    Task<Bytes> waiting = sign(bound);
    ASSERT_EQ(session->parked.size(), 1U);
    session->items[{"vault-id", "item-id"}].sshPublicKey = "ssh-ed25519 BAUG";
    session->parked.back().resume(sshResponse(RealmOutcome::approved, RealmResultKind::sshKey, base::asBytes("K2"),
                                              static_cast<identity::Seconds>(wall + 60)));
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(waiting), "RealmProtocolError.invalidToken");
    EXPECT_EQ(leases(), 0U);
    // K1 comes from the first signature; the approved K2 was never handed to the native function.
    EXPECT_EQ(signedWith, std::vector<std::string>{"K1"});
}

// The scope holds the ids that the item read returned, not the names it was asked by, so later
// lookups do not depend on names.
TEST_F(RealmSide, KeyResolution) {
    session->items[{"Servers", "Deploy"}] = session->items[{"vault-id", "item-id"}];
    const RealmSSHSource source = loop.run(runtime->resolveSSHKey("Servers", "Deploy"));
    EXPECT_EQ(source.scope, (identity::RealmScope{.vault = "vault-id", .item = "item-id", .field = "private_key"}));
    EXPECT_EQ(source.identity, (SSHCoreIdentity{.blob = publicKey, .format = "ssh-ed25519", .comment = "Deploy key"}));
    EXPECT_EQ(source.generation, 0);

    loop.run(runtime->invalidateSSHLeases());
    // The first version is 0 and each invalidation moves it on, which makes sources resolved
    // earlier stale.
    EXPECT_EQ(loop.run(runtime->resolveSSHKey("vault-id", "item-id")).generation, 1);

    session->items[{"v", "no-names"}] = RealmSSHItemRead{.vaultID = "v", .itemID = "no-names", .names = {},
                                                         .sshPublicKey = std::string(publicKeyText)};
    // An item without names uses its id as the comment, so that the identity still has a label.
    EXPECT_EQ(loop.run(runtime->resolveSSHKey("v", "no-names")).identity.comment, "no-names");
    session->items[{"v", "login"}] = RealmSSHItemRead{.vaultID = "v", .itemID = "login", .names = {"Login"},
                                                      .sshPublicKey = std::nullopt};
    for (const auto& [item, expected] : {std::pair<std::string, std::string>{"login", "RealmProtocolError.invalidToken"},
                                         {"missing", "OnePasswordError.notFound"}}) {
        // Spawned instead of run to its end directly, so that the error can be read as an outcome.
        auto task = platform::async::spawn(loop.executor(), runtime->resolveSSHKey("v", item));
        loop.runUntilIdle();
        EXPECT_EQ(outcomeOf(task), expected) << item;
    }
}

// The SSH side keeps no enrollment answer of its own: each question goes to
// the realm runtime, whose cache its enrollment import and configuration reset
// keep current.
TEST_F(RealmSide, EnrollmentIsTheRealmRuntimesAnswerEachTime) {
    enrolled = false;
    EXPECT_FALSE(loop.run(runtime->isEnrolled()));
    enrolled = true;
    EXPECT_TRUE(loop.run(runtime->isEnrolled()));
    // Two questions, two checks: a kept answer would have given false the second time.
    EXPECT_EQ(enrollmentChecks, 2);
    // Empty closures are refused when the runtime is made, not at the first call that needs them.
    EXPECT_THROW(RealmSSHRuntime::make(loop.executor(), {.monotonicClock = loop.clock(),
                                                         .wallSeconds = [] { return 0.0; },
                                                         .session = nullptr,
                                                         .isEnrolled = nullptr,
                                                         .native = native}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace velthor::core::ssh
