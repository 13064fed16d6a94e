// The bodies of the root feature's effects. Each is a plain coroutine that gets
// copies of what it needs (the client, the ids, the flags) so that nothing it
// reads belongs to the reducer's state.

#include <chrono>
#include <utility>

#include "app/root/app_feature.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/logger.hpp"

namespace velthor::app::root {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
namespace act = app_action;

// Built on first use, so it does not depend on the order in which static objects of other source
// files are initialized.
const platform::Logger& realmCategoryLog() {
    static const platform::Logger logger(platform::kLogCategoryRealm);
    return logger;
}

// What the snapshot load hands on: hasApproverToken settled (asked from the
// token client only for an enabled approver whose snapshot does not say).
asio::awaitable<schema::RealmSnapshot> settledSnapshot(clients::RealmAppClient client,
                                                       protocol::ServiceAccountTokenClient tokens) {
    schema::RealmSnapshot snapshot = co_await client.snapshot();
    if (snapshot.enabled && snapshot.canApprove) {
        if (!snapshot.hasApproverToken) {
            snapshot.hasApproverToken = co_await tokens.isPresent();
        }
    } else {
        // A device that is disabled or cannot approve gets a settled false without a question to
        // the token client.
        snapshot.hasApproverToken = false;
    }
    co_return snapshot;
}

asio::awaitable<void> loadSnapshot(store::Send<AppAction> send, schema::Uuid id, clients::RealmAppClient client,
                                   protocol::ServiceAccountTokenClient tokens) {
    // co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // dealt with below.
    std::exception_ptr failure;
    try {
        auto snapshot = co_await settledSnapshot(std::move(client), std::move(tokens));
        // The id goes back with the answer so that the reducer can match it against refreshID. The
        // co_return keeps a successful load away from the failure path.
        send(act::SnapshotResponse{id, std::move(snapshot)});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the log and the failure answer, so an exception rethrown here ends the load
    // without a SnapshotResponse.
    co_await platform::rethrowIfOwnCancellation(failure);
    // The user sees the one fixed message; the cause goes to the debug log.
    realmCategoryLog().debug("snapshot load failed: " + platform::describeFailure(failure));
    send(act::SnapshotResponse{id, SnapshotFailure{std::string(snapshotFailureMessage)}});
}

// The order is fixed: finished requests are reported first, then a change of readiness, then
// activation. Notifications are refreshed only after activate has completed and only on a ready
// device, so prompt has no effect unless both activate and nowReady are true.
asio::awaitable<void> notices(std::vector<base::Bytes> finished, bool wasReady, bool nowReady,
                              std::optional<std::string> realm, bool activate, bool prompt,
                              clients::RealmAppClient client) {
    for (auto& id : finished) {
        client.requestDecided(std::move(id));
    }
    if (wasReady != nowReady) {
        // realm is passed without a move because refreshNotifications below may still need it.
        client.readinessChanged(nowReady, realm);
    }
    if (activate) {
        co_await client.activate();
        if (nowReady) {
            co_await client.refreshNotifications(std::move(realm), prompt);
        }
    }
}

// The decision is a by-value parameter, so its request, selections and completion live in the
// coroutine frame across the wait for decide.
asio::awaitable<void> runDecision(store::Send<AppAction> send, act::SystemDecisionRequested decision,
                                  clients::RealmAppClient client) {
    clients::DecisionOutcome outcome = clients::DecisionOutcome::failed(schema::RealmDecisionFailure::other);
    try {
        outcome = co_await client.decide(decision.request, decision.approve, decision.reuseSeconds,
                                         decision.selections);
    } catch (...) {
        // The client answers every failure as an outcome; one that still throws
        // (a cancellation on the way) is classified so the caller gets its answer.
        outcome = clients::DecisionOutcome::failed(clients::decisionFailure(std::current_exception()));
    }
    // Both an ordinary outcome and a caught exception arrive here, so the approver and the
    // completion get the same outcome, the approver first.
    send(act::Approver{approver::approver_action::RealmDecisionFinished{decision.request, outcome}});
    decision.completion(outcome);
}

// Has nothing to await; the co_return makes it a coroutine, so the client is called when the
// effect runs and not when it is built.
asio::awaitable<void> announceDecided(base::Bytes id, clients::RealmAppClient client) {
    client.requestDecided(std::move(id));
    co_return;
}

// Calls the completion from the running effect, so the callback does not run inside the reducer
// that asked for the answer.
asio::awaitable<void> callCompletion(DecisionCompletion completion, clients::DecisionOutcome outcome) {
    completion(outcome);
    co_return;
}

asio::awaitable<void> tick(store::Send<AppAction> send, std::shared_ptr<platform::async::Clock> clock) {
    while (!send.isCancelled()) {
        // Sleeps before it sends, so the first tick comes one second after the start. Cancellation
        // is checked again before each further sleep.
        co_await clock->sleepFor(1s);
        send(act::ExpiryTick{});
    }
}

}  // namespace

namespace app_effects {

store::Effect<AppAction> snapshotLoad(schema::Uuid id) {
    // The clients are looked up when the effect runs and passed by value. The lambda is no
    // coroutine itself, so the coroutine it returns holds its own copies and does not depend on
    // the lambda or on values staying alive.
    return store::Effect<AppAction>::run([id](store::Send<AppAction> send, const store::DependencyValues& values) {
               return loadSnapshot(std::move(send), id, values.get<clients::RealmAppClient>(),
                                   values.get<clients::ServiceAccountTokenKey>());
           })
        .cancellable(AppCancelID::snapshot);
}

store::Effect<AppAction> afterSnapshotNotices(std::vector<base::Bytes> finished, bool wasReady, bool nowReady,
                                       std::optional<std::string> realm, bool activate, bool prompt) {
    // With no finished request, readiness true before and after, and activate false, no effect is
    // started. prompt is not tested because it matters only together with activate.
    if (finished.empty() && wasReady == nowReady && !activate) {
        return store::Effect<AppAction>::none();
    }
    return store::Effect<AppAction>::run([finished = std::move(finished), wasReady, nowReady, realm = std::move(realm),
                                          activate,
                                          prompt](store::Send<AppAction>, const store::DependencyValues& values) {
        // The captures are const in this lambda, so they are copied into the coroutine's
        // parameters, which notices may then move from.
        return notices(finished, wasReady, nowReady, realm, activate, prompt, values.get<clients::RealmAppClient>());
    });
}

store::Effect<AppAction> decidedNotice(base::Bytes id) {
    return store::Effect<AppAction>::run(
        [id = std::move(id)](store::Send<AppAction>, const store::DependencyValues& values) {
            return announceDecided(id, values.get<clients::RealmAppClient>());
        });
}

store::Effect<AppAction> decisionRun(act::SystemDecisionRequested decision) {
    return store::Effect<AppAction>::run(
        [decision = std::move(decision)](store::Send<AppAction> send, const store::DependencyValues& values) {
            // send is moved because it belongs to this call; decision is copied from the capture
            // into the coroutine.
            return runDecision(std::move(send), decision, values.get<clients::RealmAppClient>());
        });
}

store::Effect<AppAction> answer(DecisionCompletion completion, clients::DecisionOutcome outcome) {
    // Needs no client, so it takes only the sender, which it leaves unused: the answer goes to the
    // completion and no action follows.
    return store::Effect<AppAction>::run([completion = std::move(completion), outcome](store::Send<AppAction>) {
        return callCompletion(completion, outcome);
    });
}

store::Effect<AppAction> expiryTicker() {
    return store::Effect<AppAction>::run([](store::Send<AppAction> send, const store::DependencyValues& values) {
               return tick(std::move(send), values.get<store::ContinuousClockKey>());
           })
        .cancellable(AppCancelID::expiry, true);
}

}  // namespace app_effects

}  // namespace velthor::app::root
