// The session assembly on a test loop: what each failure leaves behind (no
// enrollment: no files; an origin that is no URL: no directory; a request
// store that cannot open: no realm link started), where a session keeps its
// request store, and that building and closing a session reaches neither the
// network nor the relay.

#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime/realm_session_factory.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/service_account_token.hpp"
#include "identity/enrollment_test_support.hpp"
#include "identity/errors.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "core/store/realm_request_store.hpp"
#include "core/store/test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/secret_store.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_session_factory_test {

namespace fs = std::filesystem;
using platform::async::TestLoop;

// Member order matters: loop and keychain come before the identity store, which is built from
// them, and are destroyed after it.
struct FactoryFixture {
    TestLoop loop;
    platform::InMemorySecretStore keychain;
    std::shared_ptr<identity::RealmIdentityStore> store =
        std::make_shared<identity::RealmIdentityStore>(loop.executor(), keychain, loop.clock());
    identity::testing::EnrollmentRealm world;
    fs::path root = core::store::testing::freshDirectory("session-factory");
    // Counts how often a build asks for the support folder, which tells whether it got past the
    // origin check.
    int supportAsked = 0;
    int transportsMade = 0;  // a realm link's server only makes one when it starts
    // Shared by the broker and the vault transport, so zero means that neither was called.
    int fetches = 0;

    // The closures capture this fixture, and the environment points at its loop, clock and
    // keychain, so the fixture must outlive every session made from it.
    RealmSessionEnvironment environment() {
        auto services = std::make_shared<fernhop::engine::FernhopServices>();
        services->executor = loop.executor();
        services->wallClock = &loop.clock();
        services->sleepClock = &loop.clock();
        services->uptimeClock = &loop.clock();
        services->makeTransport = [this](const SecretBytes&, fernhop::ByteView, const SecretBytes&,
                                         std::vector<fernhop::DERPNode>) -> std::shared_ptr<fernhop::NetworkTransport> {
            // Counted before the throw, so an attempt shows even if the caller swallows the
            // exception. The two HTTP closures below do the same.
            ++transportsMade;
            throw std::runtime_error("no network in this test");
        };
        return RealmSessionEnvironment{
            .executor = loop.executor(),
            .continuousClock = &loop.clock(),
            .now = [] { return identity::testing::testNow; },
            .applicationSupport =
                [this] {
                    ++supportAsked;
                    fs::create_directories(root);
                    return root;
                },
            .keychain = &keychain,
            .brokerFetch = [this](http::HTTPRequest) -> asio::awaitable<http::HTTPResult> {
                ++fetches;
                throw std::runtime_error("no broker in this test");
            },
            .vaultTransport = [this](http::HTTPRequest) -> asio::awaitable<http::HTTPResult> {
                ++fetches;
                throw std::runtime_error("no 1Password in this test");
            },
            .vaultSignInAddresses = core::vault::SignInAddresses::service,
            .fernhop = services,
            .relayRegion = nullptr,
            .post = nullptr};
    }

    // The document is issued for this device's public key, so the key has to be obtained from the
    // store first.
    void enroll() {
        const auto text = world.issue(loop.run(store->publicKey()));
        loop.run(store->importDocument(Bytes(text.begin(), text.end()), false));
    }

    // The token reader finds nothing, so any vault operation ends for want of a token. No runtime
    // is set either, so a notice has nowhere to go.
    RealmSessionFactory::Request request(RealmRuntimeIdentity identity) {
        RealmSessionFactory::Request out;
        out.identity = std::move(identity);
        out.tokens.read = [](std::string) -> asio::awaitable<std::optional<SecretBytes>> { co_return std::nullopt; };
        out.srp = core::ssh::unavailableNativeFunction;
        out.ssh = core::ssh::unavailableNativeFunction;
        return out;
    }

    bool rootHoldsFiles() const {
        // Directories count as well as files, but the root itself does not, so a support folder
        // that was merely created still reads as empty. The existence test comes first because the
        // iterator throws on a missing directory.
        return fs::exists(root) && fs::recursive_directory_iterator(root) != fs::recursive_directory_iterator();
    }
};

// The material as stored, with its origin text replaced.
asio::awaitable<std::optional<identity::RealmIdentityMaterial>> loadWithOrigin(
    std::shared_ptr<identity::RealmIdentityStore> store, std::string origin) {
    // Dereferenced without a check, so it may be used only after enroll.
    auto material = co_await store->load();
    // Changes the loaded copy only; what the store holds keeps its valid origin.
    material->document.origin = std::move(origin);
    co_return material;
}

// Turns the outcome into a word that the table can compare. No row expects "ok", so a build that
// succeeds fails its case.
std::string failureOf(TestLoop& loop, asio::awaitable<RealmSession> build) {
    try {
        (void)loop.run(std::move(build));
        return "ok";
    } catch (const schema::RealmRequestError& error) {
        return error.kind() == schema::RealmRequestError::Case::unavailable ? "unavailable" : "request error";
    } catch (const identity::RealmProtocolError& error) {
        return identity::rawName(error.code());
    } catch (const std::exception&) {
        // Any other standard exception ends up here, wherever it was thrown. The expected count of
        // one for supportAsked narrows it to a failure after the folder was requested.
        return "store error";
    }
}

TEST(RealmSessionFactory, EachFailureLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool enrolled;
        std::optional<std::string> origin;  // replaces the enrolled origin
        bool realmsIsAFile;                 // the request store cannot make its directory
        const char* expected;
        int supportAsked;
    };
    // The third row has a scheme but no host, so it covers text that looks like a URL at its start
    // and still must be refused.
    const Case cases[] = {
        {"no enrollment", false, std::nullopt, false, "unavailable", 0},
        {"origin not a URL", true, "not a url", false, "invalidToken", 0},
        {"origin without a host", true, "https://", false, "invalidToken", 0},
        {"store cannot open", true, std::nullopt, true, "store error", 1},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each row, so counters and directory carry nothing over from the case
        // before.
        FactoryFixture fixture;
        if (c.enrolled) fixture.enroll();
        if (c.realmsIsAFile) {
            fs::create_directories(fixture.root);
            // The request store needs <root>/realms/<realm>/requests, and a plain file named
            // realms makes that path impossible. The temporary stream closes at the end of the
            // statement, so the file is complete before the build.
            std::ofstream(fixture.root / "realms") << "in the way";
        }
        RealmRuntimeIdentity identity = RealmRuntimeIdentity::over(fixture.store);
        if (c.origin) {
            identity.load = [store = fixture.store, origin = *c.origin] { return loadWithOrigin(store, origin); };
        }
        EXPECT_EQ(failureOf(fixture.loop, makeRealmSession(std::make_shared<const RealmSessionEnvironment>(
                                                                fixture.environment()),
                                                            fixture.request(identity))),
                  c.expected)
            << c.name;
        EXPECT_EQ(fixture.supportAsked, c.supportAsked) << c.name;
        EXPECT_EQ(fixture.transportsMade, 0) << c.name << ": no realm link started";
        EXPECT_EQ(fixture.fetches, 0) << c.name;
        // The store case is left out because its root holds the planted file.
        if (!c.realmsIsAFile) {
            EXPECT_FALSE(fixture.rootHoldsFiles()) << c.name;
        }
        fixture.loop.runUntilIdle();
    }
}

TEST(RealmSessionFactory, ASessionKeepsItsRequestsUnderItsRealmAndStartsNothingUntilUsed) {
    FactoryFixture fixture;
    fixture.enroll();
    auto factory = makeRealmSessionFactory(fixture.environment());
    RealmSession session = fixture.loop.run(factory->make(fixture.request(RealmRuntimeIdentity::over(fixture.store))));
    EXPECT_EQ(session.configuration->realm, fixture.world.rootText);
    EXPECT_EQ(session.configuration->origin, identity::testing::enrollmentOrigin);
    EXPECT_TRUE(session.requester && session.approver && session.vault && session.transport);
    EXPECT_TRUE(fs::is_directory(core::store::RealmRequestStore::directoryFor(fixture.root, fixture.world.rootText)));
    // For a realm R this pins the layout to realms/R/requests below the support folder. Changing
    // it would leave existing request stores behind at the old path.
    EXPECT_EQ(fs::path("realms") / fixture.world.rootText / "requests",
              core::store::RealmRequestStore::directoryFor(fixture.root, fixture.world.rootText)
                  .lexically_relative(fixture.root));

    // No token: a vault operation fails and leaves no replica behind.
    try {
        (void)fixture.loop.run(session.vault->candidates());
        // Without this, a call that returned normally would let the test pass.
        ADD_FAILURE() << "a realm without a token has no vault";
    } catch (const protocol::ServiceAccountTokenError& error) {
        EXPECT_EQ(error.code(), protocol::ServiceAccountTokenErrorCode::missingToken);
    }
    EXPECT_FALSE(fs::exists(fixture.root / "encrypted-replicas"));

    // Halting before closing shows that close copes with services that are already stopped or
    // stopping.
    session.operations.halt();
    fixture.loop.run(session.operations.close());
    // Halt left detached tasks behind, which close does not wait for; they have to finish before
    // the checks and before the fixture goes.
    fixture.loop.runUntilIdle();
    EXPECT_TRUE(session.approver->isClosed());
    // Checked after the whole life of the session, so the zeros cover building, the failed vault
    // operation, halt and close together.
    EXPECT_EQ(fixture.transportsMade, 0);
    EXPECT_EQ(fixture.fetches, 0);
}

TEST(RealmSessionFactory, EnvironmentMembersAreRequired) {
    FactoryFixture fixture;
    auto environment = fixture.environment();
    // Everything else is present, so the first missing member can only be this one.
    environment.keychain = nullptr;
    try {
        (void)makeRealmSessionFactory(environment);
        ADD_FAILURE() << "a missing keychain is refused";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("keychain"), std::string::npos);
    }
}

}  // namespace realm_session_factory_test
}  // namespace
}  // namespace velthor::core::runtime
