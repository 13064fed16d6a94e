// The runtime built from the live pieces: subscriptions registered at the
// realm's broker stand-in (and refused for an origin that is no URL), and a
// fresh runtime that is not enrolled builds no session and writes nothing.

#include <gtest/gtest.h>

#include "core/runtime/realm_runtime_shared.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/fake_broker.hpp"
#include "http/client.hpp"
#include "identity/errors.hpp"
#include "identity/realm_message_test_support.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "core/store/test_support.hpp"
#include "platform/async/task.hpp"
#include "platform/bundle.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_runtime_shared_test {

namespace async = platform::async;

// The client is built from the clock and the broker's certificate, so both are declared before it.
// The fetch closure holds this, so a copied or moved fixture would still call into the old one.
struct SharedRuntimeFixture {
    asio::io_context io;
    async::ContinuousClock continuous;
    velthor::testing::FakeBroker broker;
    http::HTTPClient client{continuous, http::TestTrustAnchors{broker.certificateAuthorityPEM()}};
    realm_presentation::RealmBrokerClient::Fetch fetch = [this](http::HTTPRequest request) {
        return client.fetch(std::move(request));
    };

    template <class T>
    async::Task<T> finished(asio::awaitable<T> operation) {
        auto task = async::spawn(io.get_executor(), std::move(operation));
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // has a result. An operation that hangs is reported here, and the task still goes back to
        // the test.
        EXPECT_TRUE(velthor::testing::runUntil(io, [&] { return task.isFinished(); }));
        return task;
    }
};

TEST(RealmRuntimeShared, SubscriptionsAreRegisteredAtTheRealmsBroker) {
    SharedRuntimeFixture fixture;
    identity::testing::RealmWorld world;
    const auto device = world.device({identity::RealmRole::approver});
    auto registration = brokerSubscriptionRegistration(fixture.fetch, fixture.continuous);

    auto accepted = fixture.finished(registration(fixture.broker.origin(), world.rootText, device.credential));
    EXPECT_NO_THROW(accepted.result());
    const auto posts = fixture.broker.posts("members");
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].realm, world.rootText);
    EXPECT_EQ(posts[0].token, device.credential);

    auto refused = fixture.finished(registration("not a url", world.rootText, device.credential));
    EXPECT_THROW(refused.result(), identity::RealmProtocolError);
    // The count is still 1 because the bad origin is rejected while it is parsed, before the
    // broker is contacted.
    EXPECT_EQ(fixture.broker.posts("members").size(), 1U);
}

TEST(RealmRuntimeShared, AFreshRuntimeIsNotEnrolledAndBuildsNoSession) {
    SharedRuntimeFixture fixture;
    platform::InMemorySecretStore keychain;
    platform::InMemoryUserDefaults defaults;
    const auto home = core::store::testing::freshDirectory("shared-runtime");
    RealmRuntimeHost host;
    host.executor = fixture.io.get_executor();
    host.continuousClock = &fixture.continuous;
    host.keychain = &keychain;
    host.defaults = &defaults;
    // Both folders lie under a fresh directory, so the check for "data" at the end notices writes
    // of this runtime only.
    host.directories.home = home.string();
    host.directories.xdgDataHome = (home / "data").string();
    host.sessions.brokerFetch = fixture.fetch;
    host.sessions.vaultTransport = fixture.fetch;
    host.sessions.fernhop = std::make_shared<fernhop::engine::FernhopServices>();

    // Only defaults is cleared in this copy. It is the last member checked, so the others have
    // passed by the time the exception is thrown.
    auto missing = host;
    missing.defaults = nullptr;
    EXPECT_THROW((void)makeLiveRealmRuntime(missing), std::invalid_argument);

    auto runtime = makeLiveRealmRuntime(host);
    auto enrolled = fixture.finished(runtime->isEnrolled());
    EXPECT_FALSE(enrolled.result());
    auto session = fixture.finished(runtime->session());
    // The request error comes out of the session build or its guard and is stored in the task, so
    // it is rethrown only when the result is read.
    EXPECT_THROW((void)session.result(), schema::RealmRequestError);
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << "nothing is written before an enrollment";
    EXPECT_EQ(fixture.broker.requestCount(), 0U);
}

// The default relay map is chosen once per process, so each case runs in a
// child process of its own.
TEST(RealmRuntimeShared, TheBundlesRelayMapURLBecomesTheDefault) {
    // In this style the child runs the test binary anew, so it starts without the relay map state
    // that earlier tests left in the parent. A plain fork would inherit that state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* info;
        bool adopted;
        const char* expected;
    };
    // The second row has the setting with a number instead of text. It must behave like the third,
    // where the setting is absent: nothing adopted, and the built-in default still answers.
    const Case cases[] = {
        {R"({"FernhopRelayMapURL": "https://maps.example/derp.json"})", true, "https://maps.example/derp.json"},
        {R"({"FernhopRelayMapURL": 7})", false, "https://relay-map.fernhop.invalid/derpmap"},
        {R"({})", false, "https://relay-map.fernhop.invalid/derpmap"},
    };
    for (const Case& c : cases) {
        // A failed expectation inside the child would not reach the parent, so the verdict travels
        // as the exit code: 0 when both the return value and the resulting default match, 1
        // otherwise. _Exit leaves at once, without running static destructors.
        EXPECT_EXIT(
            {
                const auto info = platform::InfoDictionary::parse(c.info);
                const bool adopted = adoptBundleRelayMapURL(info);
                const bool matches = fernhop::engine::defaultRelayMapURL().string() == c.expected;
                std::_Exit(adopted == c.adopted && matches ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.info;
    }
}

}  // namespace realm_runtime_shared_test
}  // namespace
}  // namespace velthor::core::runtime
