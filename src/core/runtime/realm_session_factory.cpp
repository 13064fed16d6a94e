// makeRealmSession's steps, the session's halt and close, and the factory.
#include "core/runtime/realm_session_factory.hpp"

#include <stdexcept>

#include "core/approval/realm_approval_client.hpp"
#include "core/approval/requester.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_effects.hpp"
#include "core/runtime/realm_session_wiring.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/realm_vault_source.hpp"
#include "http/url.hpp"
#include "identity/errors.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "core/store/realm_request_store.hpp"
#include "platform/async/task.hpp"
#include "realm_link/realm_fernhop_client.hpp"
#include "schema/failures.hpp"
#include "platform/async/detach.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

namespace {

// The coroutines here that wrap a single member call take their service as a shared pointer by
// value. The coroutine frame then shares ownership until the close has ended, so a detached or
// spawned task stays valid even if the session is dropped meanwhile.
asio::awaitable<void> closeRequester(std::shared_ptr<core::approval::RealmRequester> requester) {
    co_await requester->close();
}

asio::awaitable<void> shutDownVault(std::shared_ptr<RealmVaultAccess> vault) { co_await vault->shutdown(); }

asio::awaitable<void> closeVault(std::shared_ptr<RealmVaultAccess> vault) { co_await vault->close(); }

asio::awaitable<void> closeLink(std::shared_ptr<realm_link::RealmFernhopClient> link) { co_await link->close(); }

asio::awaitable<void> closeApprover(std::shared_ptr<core::approval::RealmApprovalClient> approver) {
    co_await approver->close();
}

// The approval client stops at once; the requester and the vault access stop
// in tasks of their own.
void haltSession(const asio::any_io_executor& executor, const std::shared_ptr<core::approval::RealmRequester>& requester,
                 const std::shared_ptr<core::approval::RealmApprovalClient>& approver,
                 const std::shared_ptr<RealmVaultAccess>& vault) {
    // haltSession is a plain function and cannot await, so only closeNow has run by the time it
    // returns. The other two services may still be stopping, and a caller that needs their end
    // must go on to await close.
    approver->closeNow();
    platform::async::detach(executor, realm_presentation::realmLog(), "requester close", closeRequester(requester));
    platform::async::detach(executor, realm_presentation::realmLog(), "vault shutdown", shutDownVault(vault));
}

asio::awaitable<void> closeSession(asio::any_io_executor executor, std::shared_ptr<core::approval::RealmRequester> requester,
                                   std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                   std::shared_ptr<RealmVaultAccess> vault,
                                   std::shared_ptr<realm_link::RealmFernhopClient> link) {
    // All three closes are spawned before the first wait, which is what lets them overlap.
    // Awaiting closeLink, closeApprover and closeVault directly would run them one after another.
    auto linkClosing = platform::async::spawn(executor, closeLink(link));
    auto approverClosing = platform::async::spawn(executor, closeApprover(approver));
    auto vaultClosing = platform::async::spawn(executor, closeVault(vault));
    co_await linkClosing.finished();
    co_await approverClosing.finished();
    co_await vaultClosing.finished();
    // Reached only when the link, the approval client and the vault access have ended. After a
    // halt, the requester and the approval client have already been told to close, so their close
    // must accept a second call.
    co_await closeRequester(std::move(requester));
}

// Holds the one environment that all sessions of this factory share. Each call of make builds a
// new session from it and keeps no record of that session.
class LiveRealmSessions final : public RealmSessionFactory {
public:
    explicit LiveRealmSessions(std::shared_ptr<const RealmSessionEnvironment> environment)
        : environment_(std::move(environment)) {}

    asio::awaitable<RealmSession> make(Request request) override {
        // An asio awaitable starts only when it is awaited, so environment_ is read then and not
        // when make is called. The factory must therefore still live at that moment; afterwards
        // the build holds its own share of the environment.
        co_return co_await makeRealmSession(environment_, std::move(request));
    }

private:
    // Sessions share ownership through their closures, so the environment can outlive the factory.
    // Its raw pointers, the clock and the keychain, are not kept alive by this.
    std::shared_ptr<const RealmSessionEnvironment> environment_;
};

}  // namespace

// Because the cap is a multiple of the packet limit, it follows any change of that limit: a limit
// of 1000 bytes would give a cap of 4000.
std::size_t brokerResponseBodyLimit() noexcept { return 4 * realm_presentation::RealmBrokerClient::maxPacketBytes; }

// Both parameters are taken by value, so the frame owns them across the suspension. The identity's
// load is the only await; from there to the end the build runs in one go on its executor.
asio::awaitable<RealmSession> makeRealmSession(std::shared_ptr<const RealmSessionEnvironment> environment,
                                               RealmSessionFactory::Request request) {
    // 1.
    std::optional<identity::RealmIdentityMaterial> loaded = co_await request.identity.load();
    if (!loaded) {
        throw schema::RealmRequestError::unavailable();
    }
    // One immutable copy serves the session and all closures that need keys or credentials. The
    // reference taken next points into it and stays valid because this frame holds the pointer.
    auto material = std::make_shared<const identity::RealmIdentityMaterial>(std::move(*loaded));
    const identity::RealmEnrollmentDocument& document = material->document;
    // 2.
    auto configuration = std::make_shared<const core::approval::RealmDeviceConfiguration>(
        document.realm, document.origin, material->root, material->credential, material->signer);
    // 3.
    const auto origin = http::URL::parse(document.origin);
    // Both tests must pass: the parse has to give a value, since the broker client dereferences it
    // below, and the raw text has to satisfy isURLText.
    if (!origin || !isURLText(document.origin)) {
        throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
    }
    // The wiring is filled in stages, and each effects method copies the members it needs at the
    // time of the call. Broker, link and vault must be set before the effects that capture them
    // are made, because a pointer captured while null stays null in that closure.
    RealmSessionWiring wiring;
    wiring.environment = environment;
    wiring.material = material;
    wiring.runtime = request.runtime;
    wiring.configurationVersion = request.configurationVersion;
    wiring.ssh = request.ssh;
    // 4.
    wiring.broker = std::make_shared<const realm_presentation::RealmBrokerClient>(
        *origin, document.realm, environment->brokerFetch, *environment->continuousClock);
    // 5. Idle until the requester's first listener start.
    std::optional<fernhop::DERPRegion> region;
    // Left empty when the environment names no region, which leaves the choice to the link.
    if (environment->relayRegion) {
        region = *environment->relayRegion;
    }
    wiring.link = realm_link::RealmFernhopClient::make({.services = *environment->fernhop, .region = region});
    // 6 and 7.
    const std::filesystem::path support = environment->applicationSupport();
    std::shared_ptr<core::store::RealmRequestStore> store = core::store::RealmRequestStore::open(
        core::store::RealmRequestStore::directoryFor(support, document.realm), *environment->keychain);
    // 8.
    wiring.vault = RealmVaultAccess::make(
        environment->executor,
        {.loadToken = realmTokenLoader(request.tokens, document.realm),
         .makeSource = realmSourceMaker({.executor = environment->executor,
                                         .applicationSupport = support,
                                         .keychain = environment->keychain,
                                         .realm = document.realm,
                                         .devicePublicKey = material->signer.identity().publicKeyBase58(),
                                         .srp = request.srp,
                                         .transport = environment->vaultTransport,
                                         .signInAddresses = environment->vaultSignInAddresses}),
         .didRefresh = wiring.didRefresh()});
    // 9 and 10.
    auto approver = core::approval::RealmApprovalClient::make(environment->executor, *configuration,
                                                    wiring.approvalEffects(store, wiring.openCancellation()));
    // 11.
    auto requester =
        core::approval::RealmRequester::make(environment->executor, *configuration, wiring.requesterEffects(approver));
    // 12.
    core::approval::RealmRequestIntake intake(
        wiring.intakeEffects(store, approver, wiring.projection(*configuration, store)));

    RealmSession session;
    session.material = material;
    session.configuration = configuration;
    session.requester = requester;
    session.approver = approver;
    session.vault = wiring.vault;
    session.transport = wiring.link;
    auto postReceipt = [approver, broker = wiring.broker, material](Bytes requestID, Bytes digest,
                                                                    std::int64_t now) {
        return postPresentationReceipt(approver, broker, material, std::move(requestID), std::move(digest), now);
    };
    // The link is captured here but not in halt below, so a session that is only halted keeps its
    // link until close runs.
    auto closeAll = [executor = environment->executor, requester, approver, vault = wiring.vault,
                     link = wiring.link] { return closeSession(executor, requester, approver, vault, link); };
    session.operations = RealmSession::operationsOver(approver, std::move(intake), std::move(postReceipt),
                                                      std::move(closeAll));
    // Must follow the assignment of operations above, which replaces the whole value and would
    // discard a halt set earlier.
    session.operations.halt = [executor = environment->executor, requester, approver, vault = wiring.vault] {
        haltSession(executor, requester, approver, vault);
    };
    co_return session;
}

std::shared_ptr<RealmSessionFactory> makeRealmSessionFactory(RealmSessionEnvironment environment) {
    // The order of the rows decides which name is reported: with keychain and fernhop both
    // missing, the message ends in "missing keychain". Members left out of the table have a
    // default or may be empty. A new required member needs a row here, or its absence shows up
    // only when a session uses it.
    const std::pair<const char*, bool> members[] = {
        {"executor", static_cast<bool>(environment.executor)},
        {"continuousClock", environment.continuousClock != nullptr},
        {"now", static_cast<bool>(environment.now)},
        {"applicationSupport", static_cast<bool>(environment.applicationSupport)},
        {"keychain", environment.keychain != nullptr},
        {"brokerFetch", static_cast<bool>(environment.brokerFetch)},
        {"vaultTransport", static_cast<bool>(environment.vaultTransport)},
        {"fernhop", environment.fernhop != nullptr},
    };
    for (const auto& [name, present] : members) {
        if (!present) {
            throw std::invalid_argument(std::string("RealmSessionEnvironment: missing ") + name);
        }
    }
    // Comes after the check because it uses the executor, and before the environment is frozen as
    // const below. The scope is made once, so all sessions of this factory share it.
    if (!environment.completionReports) {
        environment.completionReports = core::approval::makeCompletionReports(environment.executor);
    }
    return std::make_shared<LiveRealmSessions>(
        std::make_shared<const RealmSessionEnvironment>(std::move(environment)));
}

}  // namespace velthor::core::runtime
