// Two devices of one realm in one process, each with its own realm runtime
// over the live session assembly: a requesting device and an approving
// device, the loopback broker stand-in between them, the loopback relay for
// the realm link (in a network namespace of its own) and the 1Password
// server stand-in behind the approver's vault. An access request goes out,
// the approver's runtime takes the pushed request id, admits and presents it,
// the approver decides, and the requester's call answers: the approved items
// for an approval, the denied outcome for a denial. Also: what halting the
// sessions ends, what a completion notice does on a device that also approves,
// and that a session of an older configuration posts nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "core/approval/approval_road_test_support.hpp"
#include "core/vault/testing/loopback_client.hpp"
#include "core/vault/transport.hpp"
#include "core/runtime/realm_request_dispatcher.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_factory.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/realm_session_road_test_support.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fakes/relay/network_namespace.hpp"
#include "fakes/vault/fake_vault.hpp"
#include "identity/enrollment_test_support.hpp"
#include "fernhop/engine/system_services.hpp"
#include "core/store/test_support.hpp"
#include "database/database_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/logger.hpp"
#include "protocol/realm_request.hpp"
#include "schema/json_codec.hpp"
#include "platform/user_defaults.hpp"
#include "platform/user_directories.hpp"
#include "realm_presentation/notification_store.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_session_road_test {

namespace async = platform::async;
using identity::RealmRole;
using velthor::testing::FakeVault;

using realm_session_road::kRoadLogin;
using realm_session_road::RoadDevice;
using realm_session_road::vaultWithOneLogin;
using realm_session_road::wallNow;

class RealmSessionRoad : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto task = async::spawn(io.get_executor(), std::move(operation));
        return velthor::testing::finishTask(io, task, std::chrono::seconds(60));
    }

    // `requesterRoles`: the roles of the requesting device; `requesterToken`:
    // whether it reads a service-account token too.
    void setUp(std::vector<RealmRole> requesterRoles = {RealmRole::requester}, bool requesterToken = false) {
        relay = std::make_unique<velthor::testing::FakeRelay>(relayOptions());
        services = std::make_shared<fernhop::engine::FernhopServices>(fernhop::engine::systemFernhopServices(
            io.get_executor(), {.relayTrust = fernhop::DERPTrust::testAnchors(relay->certificateAuthorityPEM())}));
        broker = std::make_unique<velthor::testing::FakeBroker>(core::approval::testing::road::brokerOptions());
        http::HTTPClientOptions brokerOptions;
        brokerOptions.maxResponseBodyBytes = brokerResponseBodyLimit();
        brokerHTTP = std::make_shared<http::HTTPClient>(
            continuous, http::TestTrustAnchors{broker->certificateAuthorityPEM()}, brokerOptions);
        vault = std::make_unique<FakeVault>(vaultWithOneLogin());
        vaultHTTP = std::make_shared<http::HTTPClient>(
            continuous, http::TestTrustAnchors{vault->certificateAuthorityPEM()},
            core::vault::testing::loopbackOptions(vault->port()));
        RealmSessionEnvironment environment{
            .executor = io.get_executor(),
            .continuousClock = &continuous,
            .now = wallNow,
            .applicationSupport = nullptr,
            .keychain = nullptr,
            .brokerFetch = [client = brokerHTTP](http::HTTPRequest request) { return client->fetch(std::move(request)); },
            .vaultTransport = core::vault::httpTransport(vaultHTTP),
            .vaultSignInAddresses = core::vault::SignInAddresses::service,
            .fernhop = services,
            .relayRegion = std::make_shared<const fernhop::DERPRegion>(relay->regionJSON().get<fernhop::DERPRegion>()),
            .post = nullptr};
        requester = std::make_unique<RoadDevice>(io, wall, continuous, environment,
                                                 requesterToken ? std::optional(vault->token()) : std::nullopt);
        sessionEnvironment = environment;
        approver = std::make_unique<RoadDevice>(io, wall, continuous, environment, vault->token());
        enroll(*requester, std::move(requesterRoles));
        enroll(*approver, {RealmRole::approver});
    }

    void TearDown() override {
        for (RoadDevice* device : {requester.get(), approver.get()}) {
            if (device == nullptr) continue;
            RealmSession session = run(device->runtime->session());
            session.operations.halt();
            run(session.operations.close());
        }
    }

    static velthor::testing::FakeRelayOptions relayOptions() {
        velthor::testing::FakeRelayOptions options;
        options.stunAddress = "";  // through the relay only
        return options;
    }

    void enroll(RoadDevice& device, std::vector<RealmRole> roles) {
        const std::string text = world.issue(run(device.store->publicKey()), std::move(roles), std::nullopt, wallNow(),
                                             broker->origin());
        run(device.store->importDocument(Bytes(text.begin(), text.end()), false));
    }

    // Asks for the login from the requesting device; the request id once the
    // broker holds its publication.
    async::Task<identity::VerifiedRealmResponse> ask(Bytes& requestID, Bytes* packet = nullptr) {
        const std::size_t before = broker->posts("requests").size();
        RealmSession session = run(requester->runtime->session());
        auto asking = async::spawn(io.get_executor(), askLogin(session.requester));
        EXPECT_TRUE(velthor::testing::runUntil(
            io, [&] { return broker->posts("requests").size() > before || asking.isFinished(); },
            std::chrono::seconds(60)));
        const auto publication = broker->posts("requests");
        if (publication.size() > before) {
            const auto entry = core::approval::testing::road::readPublication(world.rootText, publication.back().token);
            EXPECT_TRUE(entry.has_value());
            if (entry) requestID = entry->requestID;
            if (entry && packet != nullptr) *packet = entry->packet;
        }
        return asking;
    }

    static asio::awaitable<identity::VerifiedRealmResponse> askLogin(std::shared_ptr<core::approval::RealmRequester> requester) {
        identity::RealmOperation operation =
            identity::RealmOperation::access({schema::RealmAccess{"login", schema::RealmPermission::read, "personal"}});
        identity::RealmContext context = identity::testing::accessContext();
        co_return co_await requester->request(std::move(operation), std::move(context), std::nullopt);
    }

    // The approving device: the pushed request id goes to its runtime, which
    // presents the request and reports it shown; then the decision.
    void decide(const Bytes& requestID, schema::RealmDecision decision) {
        const RealmSession::Receipt receipt = run(approver->runtime->receive(std::nullopt, requestID));
        const auto presented = receipt.presentedRequest();
        ASSERT_TRUE(presented.has_value()) << "the approver presents the pushed request";
        ASSERT_EQ(presented->access.size(), 1U);
        EXPECT_EQ(presented->access[0].access.item, "login");
        // Shown to the user: the presentation receipt reaches the broker; a
        // digest the store does not hold has none.
        const std::size_t receipts = broker->posts("receipts").size();
        run(approver->runtime->reportPresentation(requestID, presented->digest));
        EXPECT_EQ(broker->posts("receipts").size(), receipts + 1);
        auto unknown = async::spawn(io.get_executor(), approver->runtime->reportPresentation(requestID, Bytes(32, 9)));
        EXPECT_TRUE(velthor::testing::runUntil(io, [&] { return unknown.isFinished(); }));
        EXPECT_THROW(unknown.result(), schema::RealmRequestError);
        EXPECT_EQ(broker->posts("receipts").size(), receipts + 1);
        RealmSession session = run(approver->runtime->session());
        run(session.approver->decide(requestID, presented->digest, decision, std::nullopt, {}));
    }

    // The road of one request: asked, pushed, presented, decided, answered.
    identity::VerifiedRealmResponse askAndDecide(schema::RealmDecision decision, Bytes& requestID) {
        auto asking = ask(requestID);
        EXPECT_EQ(requestID.size(), 32U) << "the broker holds the publication";
        if (requestID.size() == 32U) {
            decide(requestID, decision);
        }
        return velthor::testing::finishTask(io, asking, std::chrono::seconds(60));
    }

    identity::testing::EnrollmentRealm world;
    asio::io_context io;
    async::ContinuousClock continuous;
    async::WallClock wall;
    std::unique_ptr<velthor::testing::FakeRelay> relay;
    std::shared_ptr<fernhop::engine::FernhopServices> services;
    std::unique_ptr<velthor::testing::FakeBroker> broker;
    std::shared_ptr<http::HTTPClient> brokerHTTP;
    std::unique_ptr<FakeVault> vault;
    std::shared_ptr<http::HTTPClient> vaultHTTP;
    std::unique_ptr<RoadDevice> requester;
    std::unique_ptr<RoadDevice> approver;
    std::optional<RealmSessionEnvironment> sessionEnvironment;
};

TEST_F(RealmSessionRoad, AnApprovedAccessReturnsTheItemsAndADeniedOneTheDenial) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    setUp();

    Bytes approvedID;
    const identity::VerifiedRealmResponse response = askAndDecide(schema::RealmDecision::approve, approvedID);
    EXPECT_EQ(response.outcome, identity::RealmOutcome::approved);
    ASSERT_EQ(response.resultKind, identity::RealmResultKind::items);
    const auto items = nlohmann::json::parse(response.result.view());
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["item"]["id"], kRoadLogin);
    EXPECT_EQ(items[0]["item"]["details"]["fields"][0]["value"], "pw");
    ASSERT_TRUE(response.resolved.has_value());
    EXPECT_EQ(response.resolved->at(0).item, kRoadLogin);
    // The approving side announced the request's end.
    EXPECT_TRUE(velthor::testing::runUntil(io, [&] {
        for (const auto& notice : approver->notices) {
            if (notice.terminal && notice.terminal->requestID == approvedID) return true;
        }
        return false;
    }));

    Bytes deniedID;
    const identity::VerifiedRealmResponse denial = askAndDecide(schema::RealmDecision::deny, deniedID);
    EXPECT_EQ(denial.outcome, identity::RealmOutcome::denied);
    EXPECT_EQ(denial.result.size(), 0U);
}

// A device that requests and also approves was shown its own request (the
// notification store kept the packet) but never took it in; another device
// approves. When the answer arrives, the approving side of the requesting
// device stores the request as ended and announces its end, so that the
// notification it showed goes.
TEST_F(RealmSessionRoad, ARequestingDeviceThatAlsoApprovesEndsTheRequestItWasShown) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    const std::filesystem::path data = core::store::testing::freshDirectory("session-road-data");
    ASSERT_EQ(::setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
    setUp({RealmRole::requester, RealmRole::approver});

    Bytes requestID;
    Bytes packet;
    auto asking = ask(requestID, &packet);
    ASSERT_EQ(requestID.size(), 32U);
    ASSERT_FALSE(packet.empty());
    realm_presentation::RealmNotificationStore::live(platform::UserDirectories::fromProcess())
        .save(packet, requestID, wallNow() + 600, wallNow());
    decide(requestID, schema::RealmDecision::approve);
    const identity::VerifiedRealmResponse response = velthor::testing::finishTask(io, asking, std::chrono::seconds(60));
    EXPECT_EQ(response.outcome, identity::RealmOutcome::approved);

    const auto endedHere = [&] {
        return std::count_if(requester->notices.begin(), requester->notices.end(), [&](const RealmRuntimeNotice& notice) {
            return notice.terminal && notice.terminal->requestID == requestID;
        });
    };
    EXPECT_TRUE(velthor::testing::runUntil(io, [&] { return endedHere() > 0; }));
    EXPECT_EQ(endedHere(), 1);
    ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
}

// A device that requests and approves, whose request store lives on a full
// filesystem (a 1 MiB tmpfs, in a mount namespace of the test's own): the
// push of its own request cannot be stored, the receive fails with the
// store's error, and the waiting requester is answered `unavailable` at once
// instead of after the request's 900 s.
TEST_F(RealmSessionRoad, ARequestTheDeviceCannotStoreAnswersItsOwnRequesterUnavailable) {
    static constexpr const char* kMountMarker = "VELTHOR_FULL_DISK_MOUNT";
    if (!velthor::testing::insideNetworkNamespace()) {
        if (velthor::testing::netnsShell("unshare -rnm true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "user, network and mount namespaces cannot be made on this machine";
        }
        const std::filesystem::path mount = core::store::testing::freshDirectory("session-road-full");
        std::filesystem::create_directories(mount);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
        const std::string inner = "mount -t tmpfs -o size=1m tmpfs '" + mount.string() + "' && exec env " +
                                  velthor::testing::kNetnsChildMarker + "=1 " + kMountMarker + "='" +
                                  mount.string() + "' '" + self + "' --gtest_filter=" + filter;
        const int status = velthor::testing::netnsShell("unshare -rnm sh -c \"" + inner + "\"");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run inside the namespaces failed";
        return;
    }
    EXPECT_EQ(velthor::testing::netnsShell("ip link set lo up"), 0);
    const char* mounted = std::getenv(kMountMarker);
    ASSERT_NE(mounted, nullptr);
    setUp({RealmRole::requester, RealmRole::approver}, true);
    requester->support = std::filesystem::path(mounted) / "support";

    Bytes requestID;
    auto asking = ask(requestID);
    ASSERT_EQ(requestID.size(), 32U);
    {
        // Every block of the filesystem taken.
        std::ofstream filler(std::filesystem::path(mounted) / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    auto receiving = async::spawn(io.get_executor(), requester->runtime->receive(std::nullopt, requestID));
    ASSERT_TRUE(velthor::testing::runUntil(io, [&] { return receiving.isFinished(); }, std::chrono::seconds(30)));
    EXPECT_THROW(receiving.result(), database::DatabaseError) << "the store's own error reaches the caller";
    ASSERT_TRUE(velthor::testing::runUntil(io, [&] { return asking.isFinished(); }, std::chrono::seconds(10)))
        << "the requester was answered at once";
    try {
        (void)asking.takeResult();
        ADD_FAILURE() << "the request was answered";
    } catch (const schema::RealmRequestError& error) {
        EXPECT_EQ(error.kind(), schema::RealmRequestError::Case::unavailable);
    }
}

// A device that requests and approves admitted three of its own requests,
// then its core restarted: the requests are listed again, but the calls that
// waited for them ended with the earlier core. Approving or denying one
// answers failed(other) at once, with a line that names why, instead of a
// reply that waits out its 30 s send window for a listener that is gone.
TEST_F(RealmSessionRoad, DecisionsOnOwnRequestsOfAnEarlierRunFailAtOnce) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    setUp({RealmRole::requester, RealmRole::approver}, true);
    std::vector<Bytes> requestIDs;
    std::vector<Bytes> digests;
    std::vector<async::Task<identity::VerifiedRealmResponse>> asking;
    for (int i = 0; i < 3; ++i) {
        Bytes requestID;
        asking.push_back(ask(requestID));
        ASSERT_EQ(requestID.size(), 32U);
        const RealmSession::Receipt receipt = run(requester->runtime->receive(std::nullopt, requestID));
        const auto presented = receipt.presentedRequest();
        ASSERT_TRUE(presented.has_value());
        requestIDs.push_back(requestID);
        digests.push_back(presented->digest);
    }

    // The restart: the earlier core's session ends, a new runtime finds the store.
    RealmSession earlier = run(requester->runtime->session());
    earlier.operations.halt();
    run(earlier.operations.close());
    for (const auto& task : asking) {
        EXPECT_TRUE(velthor::testing::runUntil(io, [&] { return task.isFinished(); }));
    }
    requester->start(io, wall, continuous, *sessionEnvironment, vault->token());

    auto sink = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink scoped(sink);
    const auto services = std::make_shared<RealmDispatchServices>();
    const Bytes failedOther = schema::encodeJsonData(protocol::MacRealmDecisionResult{
        protocol::decision_result::Failed{schema::RealmDecisionFailure::other}});
    for (std::size_t i = 0; i < requestIDs.size(); ++i) {
        const auto request = protocol::MacRealmRequest(
            protocol::realm_operation::Decide{requestIDs[i], digests[i], i != 1, std::nullopt, {}});
        auto deciding = async::spawn(io.get_executor(), dispatchRealmRequest(requester->runtime, services,
                                                                             protocol::MacCoreClientRole::ui, request.encoded()));
        // Well inside the 30 s send window a reply would have waited.
        ASSERT_TRUE(velthor::testing::runUntil(io, [&] { return deciding.isFinished(); }, std::chrono::seconds(20)))
            << i;
        const Bytes answer = deciding.takeResult();
        EXPECT_EQ(answer, failedOther) << i;
    }
    const auto lines = sink->lines();
    const auto named = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.level == platform::LogLevel::error &&
               line.message.find("this device's own from an earlier run") != std::string::npos;
    });
    EXPECT_EQ(named, 3);
}

asio::awaitable<void> connectAndRefresh(std::shared_ptr<RealmVaultAccess> vault) {
    RealmVaultAccess::Connection connection = co_await vault->connect();
    co_await vault->refresh(std::move(connection));
}

// Halting the sessions ends what waits in them: the requesting device's call
// waiting for its answer, and a vault operation of the approving device
// waiting for its refresh (its sign-in under way), each with the cancellation
// error.
TEST_F(RealmSessionRoad, HaltEndsAPendingRequestAndAWaitingVaultRefreshWithCancellation) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    setUp();

    Bytes requestID;
    auto asking = ask(requestID);
    ASSERT_EQ(requestID.size(), 32U);
    ASSERT_FALSE(asking.isFinished());
    const RealmSession approving = run(approver->runtime->session());
    const std::size_t before = vault->requests().size();
    auto refreshing = async::spawn(io.get_executor(), connectAndRefresh(approving.vault));
    ASSERT_TRUE(velthor::testing::runUntil(
        io, [&] { return vault->requests().size() > before || refreshing.isFinished(); }));
    ASSERT_FALSE(refreshing.isFinished()) << "the refresh waits for its sign-in";

    run(requester->runtime->session()).operations.halt();
    approving.operations.halt();
    EXPECT_TRUE(velthor::testing::runUntil(io, [&] { return asking.isFinished() && refreshing.isFinished(); }));
    EXPECT_THROW((void)asking.takeResult(), async::TaskCancelled);
    EXPECT_THROW(refreshing.result(), async::TaskCancelled);
}

// A refresh that ends in a session of the runtime's configuration announces
// itself; one that ends in a session built before the configuration moved
// on posts nothing.
TEST_F(RealmSessionRoad, ASessionOfAnOlderConfigurationPostsNothing) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    setUp();

    const auto refreshed = [&] {
        return std::count_if(approver->notices.begin(), approver->notices.end(), [](const RealmRuntimeNotice& notice) {
            return notice.name == RealmRuntimeNotice::vaultRefreshed;
        });
    };
    for (const bool moved : {false, true}) {
        RealmSessionFactory::Request request;
        request.runtime = approver->runtime;
        request.identity = RealmRuntimeIdentity::over(approver->store);
        request.tokens = approver->tokens;
        request.configurationVersion = run(approver->runtime->state()).configurationVersion;
        request.srp = core::vault::testing::bridgeSRP;
        request.ssh = core::ssh::unavailableNativeFunction;
        const RealmSession session = run(approver->sessions->make(std::move(request)));
        if (moved) {
            run(approver->runtime->resetConfiguration());
        }
        const auto before = refreshed();
        run(connectAndRefresh(session.vault));
        // The notice goes out from a task of its own once the runtime answers.
        const bool posted =
            velthor::testing::runUntil(io, [&] { return refreshed() > before; }, std::chrono::seconds(moved ? 2 : 30));
        EXPECT_EQ(posted, !moved) << "moved: " << moved;
        EXPECT_EQ(refreshed(), before + (moved ? 0 : 1)) << "moved: " << moved;
        session.operations.halt();
        run(session.operations.close());
    }
}

}  // namespace realm_session_road_test
}  // namespace
}  // namespace velthor::core::runtime
