// The closures a realm session hands to its services (who captures what is
// listed in realm_session_factory.hpp); the ones with logic of their own are
// in realm_session_effects.cpp.
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_effects.hpp"
#include "core/runtime/realm_session_wiring.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "platform/async/task.hpp"
#include "realm_link/realm_fernhop_client.hpp"
#include "platform/failure.hpp"
#include "platform/async/detach.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

namespace {

using identity::VerifiedRealmRequest;
using Seconds = std::int64_t;

// The notice goes out only while the runtime lives at the build's version.
asio::awaitable<void> postWhileCurrent(std::weak_ptr<RealmRuntime> weak, std::int64_t version,
                                       std::shared_ptr<const RealmSessionEnvironment> environment,
                                       RealmRuntimeNotice notice) {
    // The strong reference is held across the await below, so the runtime cannot be destroyed
    // while its state is being read.
    auto runtime = weak.lock();
    // With no receiver the runtime is not even asked for its state.
    if (!runtime || !environment->post) {
        co_return;
    }
    const RealmRuntime::State state = co_await runtime->state();
    // A notice from a build made at version 4 is dropped once the runtime reports 5. The post
    // follows the comparison with no await in between, so nothing suspends this task between the
    // decision and the call.
    if (state.configurationVersion == version) {
        environment->post(std::move(notice));
    }
}

// Its callers are synchronous callbacks and cannot await, so the check runs as a detached task.
// Everything that task needs is copied into the coroutine's parameters at the call, so the wiring
// only has to live until this function returns.
void startPosting(const RealmSessionWiring& wiring, RealmRuntimeNotice notice) {
    platform::async::detach(wiring.environment->executor, realm_presentation::realmLog(), "runtime notice",
                            postWhileCurrent(wiring.runtime, wiring.configurationVersion, wiring.environment,
                                             std::move(notice)));
}

// As in the other wrappers here, the service is a by-value parameter, so the frame keeps it alive
// until the call has ended. A closure returning link->send directly would leave that to whoever
// holds the closure.
asio::awaitable<void> sendReply(std::shared_ptr<realm_link::RealmFernhopClient> link, Bytes reply,
                                std::string address) {
    co_await link->send(std::move(reply), std::move(address));
}

asio::awaitable<std::string> startListening(std::shared_ptr<realm_link::RealmFernhopClient> link,
                                            core::approval::RealmRequester::ReplyHandler handler) {
    co_return co_await link->start(std::move(handler));
}

asio::awaitable<void> publishRequest(std::shared_ptr<const identity::RealmIdentityMaterial> material,
                                     std::shared_ptr<const realm_presentation::RealmBrokerClient> broker,
                                     VerifiedRealmRequest request) {
    // The publication is built completely before the broker is involved, so a failure to create it
    // sends nothing.
    Bytes publication = identity::VelthorIdentity::createRealmPublication(
        request, material->routingCredential, material->signer, material->root, material->requestPublicKey);
    co_await broker->publish(std::move(publication));
}

// Serves the approval client and the requester alike: whichever side ends the request, its proof
// takes the same path to the broker.
asio::awaitable<void> reportToBroker(std::shared_ptr<const realm_presentation::RealmBrokerClient> broker,
                                     Bytes proof) {
    co_await broker->complete(std::move(proof));
}

// The packet is returned unopened; the intake receives the openRequest closure separately for
// reading it.
asio::awaitable<Bytes> fetchPacket(std::shared_ptr<const realm_presentation::RealmBrokerClient> broker,
                                   Bytes requestID) {
    co_return co_await broker->packet(std::move(requestID));
}

// The deadline is a point in time and not a duration, so time the caller has already spent counts
// against it.
asio::awaitable<realm_presentation::RealmCompletionLookup> lookUpCompletion(
    std::shared_ptr<const realm_presentation::RealmBrokerClient> broker, Bytes requestID,
    platform::async::Clock::TimePoint deadline) {
    co_return co_await broker->completionLookup(std::move(requestID), deadline);
}

// The published packet of a request that this device was shown (the
// notification store kept it) but never admitted: the approving side of this
// device then stores the request as ended, so that its notification goes too.
asio::awaitable<std::optional<core::approval::RealmRequestPair>> notifiedCopy(core::approval::RealmRequestIntake::OpenRequest open,
                                                                    std::function<std::int64_t()> now,
                                                                    identity::RealmCancellation completion,
                                                                    Bytes requestID) {
    // Nothing is awaited here; being a coroutine only gives the lookup the awaitable result its
    // caller expects. The time is read when the lookup runs, not when it was created.
    co_return core::approval::RealmRequestIntake::cachedRequest(requestID, {}, completion, open, now());
}

// The approving side of this device learns of the answer too.
asio::awaitable<void> completeLocally(std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                      core::approval::RealmRequestIntake::OpenRequest open, std::function<std::int64_t()> now,
                                      identity::RealmCancellation completion) {
    // The completion is copied into the lookup because the original is moved into
    // applyCancellation below. The lambda is not mutable, so each call copies its captures and it
    // can be called more than once.
    auto lookup = [open = std::move(open), now = std::move(now), completion](Bytes requestID) {
        return notifiedCopy(open, now, completion, std::move(requestID));
    };
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and dealt
    // with after the try block.
    std::exception_ptr failure;
    try {
        co_await approver->applyCancellation(std::move(completion), std::move(lookup));
    } catch (const std::exception&) {  // a closed or failing approver keeps nothing to finalize
        failure = std::current_exception();
    }
    // Runs on success too, with an empty failure. Ordinary failures of the approval client end
    // here, so they do not turn the requester's completed request into an error; a cancellation of
    // this task itself still has to get through.
    co_await platform::rethrowIfOwnCancellation(failure);
}

// Connects and refreshes without making the intake wait; failures end here.
asio::awaitable<void> connectAndRefresh(std::shared_ptr<RealmVaultAccess> vault) {
    try {
        // The refresh works on the connection that connect returns, so a failed connect skips the
        // refresh and goes straight to the handler.
        RealmVaultAccess::Connection connection = co_await vault->connect();
        co_await vault->refresh(std::move(connection));
    } catch (const std::exception&) {  // the next operation connects again
    }
}

// Returns as soon as the work is handed over, so awaiting it costs the intake no vault time. As a
// lazy coroutine it starts the refresh only when it is awaited; calling it and dropping the result
// does nothing.
asio::awaitable<void> startRefresh(std::shared_ptr<RealmVaultAccess> vault) {
    // The task runs on the vault access's strand and not on the environment's executor, so its
    // steps do not overlap with other work on that strand.
    platform::async::detach(vault->strand(), realm_presentation::realmLog(), "vault refresh", connectAndRefresh(vault));
    co_return;
}

asio::awaitable<schema::RealmPresentationAccess> displayAccess(std::shared_ptr<RealmVaultAccess> vault,
                                                               schema::RealmAccess access) {
    // Starts as the bare access with the display fields empty. If the vault has no record for the
    // item, this is the answer, so callers must cope with missing names and identifiers.
    schema::RealmPresentationAccess out{access, {}, {}, {}, {}, {}};
    // The access was copied into the result above and not moved, because its vault and item are
    // still needed here.
    const auto record = co_await vault->displayItem(access.vault, access.item);
    if (record) {
        out.displayItem = record->item;
        out.displayVault = record->vault;
        out.vaultID = record->vaultID;
        out.itemID = record->itemID;
        out.accountID = record->accountID;
    }
    co_return out;
}

asio::awaitable<std::optional<schema::RealmScope>> displayScope(std::shared_ptr<RealmVaultAccess> vault,
                                                                schema::RealmScope scope) {
    co_return co_await vault->displayScope(std::move(scope));
}

}  // namespace

// Copies the whole wiring as it stands at the call. makeRealmSession calls this while the vault
// member is still empty, so the copy holds no vault access. Called after that member is set, it
// would give the vault access a callback that owns the vault access itself, and neither would be
// released.
std::function<void()> RealmSessionWiring::didRefresh() const {
    return [wiring = *this] {
        startPosting(wiring, RealmRuntimeNotice{std::string(RealmRuntimeNotice::vaultRefreshed), std::nullopt});
    };
}

// Captures the material alone and not the wiring, so holding this closure keeps neither the link
// nor the broker client alive. The caller supplies the time, which lets stored and fresh packets
// be judged at a moment of its choosing.
core::approval::RealmRequestIntake::OpenRequest RealmSessionWiring::openRequest() const {
    return [material = material](const Bytes& packet, Seconds now) { return material->openRequest(packet, now); };
}

core::approval::RealmRequestIntake::OpenCancellation RealmSessionWiring::openCancellation() const {
    return [material = material](const Bytes& packet, Seconds now) { return material->openCancellation(packet, now); };
}

// Needs vault, broker and link to be set already. The store is used twice in the result, as the
// store itself and inside storedCancellation, so it is copied and not moved; the opener is used
// once and can be moved.
core::approval::RealmApprovalClient::Dependencies RealmSessionWiring::approvalEffects(
    std::shared_ptr<core::approval::RealmRequestIntakeStorage> store, core::approval::RealmRequestIntake::OpenCancellation open) const {
    // Two time sources go in: the clock measures lifetimes and deadlines, while now gives the
    // whole seconds that packets carry. They are not interchangeable.
    return core::approval::RealmApprovalClient::Dependencies{
        .monotonicClock = *environment->continuousClock,
        .now = environment->now,
        .store = store,
        .resolve = [vault = vault](identity::RealmOperation operation,
                                   std::vector<schema::RealmItemSelection> selections) {
            return resolveRealmOperation(vault, std::move(operation), std::move(selections));
        },
        .execute = [vault = vault, ssh = ssh](identity::RealmOperation operation, core::approval::RealmResolution resolution,
                                              std::optional<std::int64_t> reuse) {
            // Unlike resolve, this also takes the ssh functions.
            return executeRealmOperation(vault, ssh, std::move(operation), std::move(resolution), reuse);
        },
        .prepareCompletion = [material = material](const VerifiedRealmRequest& request, const Bytes& digest,
                                                   Seconds now) -> std::optional<Bytes> {
            // Runs synchronously, since the proof needs only the material. Sending it is a
            // separate step through reportCompletion.
            return identity::VelthorIdentity::createRealmCompletion(request, digest, material->credential,
                                                                    material->routingCredential, material->signer,
                                                                    material->root, material->requestPublicKey, now);
        },
        .reportCompletion = [broker = broker](Bytes proof) { return reportToBroker(broker, std::move(proof)); },
        .send = [link = link](Bytes reply, std::string address) {
            return sendReply(link, std::move(reply), std::move(address));
        },
        .didFinalize =
            [wiring = *this](const VerifiedRealmRequest& request, const schema::RealmRequestFinality& finality) {
                // The fields are copied because the notice is posted by a later task, when the
                // callback's references may have ended. The values are positional and must follow
                // the member order of RealmTerminalEvent.
                RealmTerminalEvent event{request.input.realm, request.input.requestID, request.digest,
                                         request.expiresAt(), finality};
                startPosting(wiring, RealmRuntimeNotice{std::string(RealmRuntimeNotice::runtimeFinalized),
                                                        std::move(event)});
            },
        .storedCancellation = core::approval::RealmRequestIntake::storedCancellation(store, std::move(open), environment->now),
        .completionReports = environment->completionReports};
}

// The didComplete closure owns the approval client, so that client has to be made first. Ownership
// runs one way only: approvalEffects knows nothing of the requester, and giving it one would form
// a cycle that keeps both alive.
core::approval::RealmRequester::Dependencies RealmSessionWiring::requesterEffects(
    std::shared_ptr<core::approval::RealmApprovalClient> approver) const {
    return core::approval::RealmRequester::Dependencies{
        .monotonicClock = *environment->continuousClock,
        .now = environment->now,
        .startListener = [link = link](core::approval::RealmRequester::ReplyHandler handler) {
            return startListening(link, std::move(handler));
        },
        .publish = [material = material, broker = broker](VerifiedRealmRequest request) {
            return publishRequest(material, broker, std::move(request));
        },
        .reportCompletion = [broker = broker](Bytes proof) { return reportToBroker(broker, std::move(proof)); },
        .didComplete = [approver, open = openRequest(), now = environment->now](
                           identity::RealmCancellation completion) {
            return completeLocally(approver, open, now, std::move(completion));
        },
        .validateResponse = [ssh = ssh](const identity::RealmOperation& operation,
                                        const identity::VerifiedRealmResponse& response) {
            // The callback returns nothing, so a response can be refused only by an exception.
            validateRealmResponse(operation, response, ssh);
        },
        .completionReports = environment->completionReports};
}

// makeRealmSession passes the same store here, to the approval client and to the intake, so all
// three work on the same records. The two display closures own the vault access.
core::approval::RealmRequestProjection RealmSessionWiring::projection(
    const core::approval::RealmDeviceConfiguration& configuration, std::shared_ptr<core::approval::RealmRequestIntakeStorage> store) const {
    return core::approval::RealmRequestProjection(
        configuration, std::move(store),
        [vault = vault](schema::RealmAccess access) { return displayAccess(vault, std::move(access)); },
        [vault = vault](schema::RealmScope scope) { return displayScope(vault, std::move(scope)); },
        environment->now);
}

core::approval::RealmRequestIntake::Dependencies RealmSessionWiring::intakeEffects(
    std::shared_ptr<core::approval::RealmRequestIntakeStorage> store, std::shared_ptr<core::approval::RealmApprovalClient> approver,
    core::approval::RealmRequestProjection projection) const {
    // Each shared parameter is used once here and can be moved, in contrast to approvalEffects.
    // Only fetchCancellation carries a deadline; fetchRequest is given none.
    return core::approval::RealmRequestIntake::Dependencies{
        .monotonicClock = *environment->continuousClock,
        .now = environment->now,
        .store = std::move(store),
        .approver = std::move(approver),
        .projection = std::move(projection),
        .openRequest = openRequest(),
        .openCancellation = openCancellation(),
        .fetchRequest = [broker = broker](Bytes requestID) { return fetchPacket(broker, std::move(requestID)); },
        .fetchCancellation = [broker = broker](Bytes requestID, platform::async::Clock::TimePoint deadline) {
            return lookUpCompletion(broker, std::move(requestID), deadline);
        },
        .didAdmit = [vault = vault] { return startRefresh(vault); }};
}

}  // namespace velthor::core::runtime
