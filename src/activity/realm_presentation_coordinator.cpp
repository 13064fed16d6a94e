/*
 * Connects the presentation machine to asynchronous work. `send` hands an event to the machine,
 * `translate` turns each resulting command into a keyed run, cancel or finish effect, and the
 * event a task produces is posted back into `send`. A pass reads, applies and settles under one
 * shared key, while receipts and admissions have keys of their own. Tasks work on a copy of the
 * surface taken when their command was issued, and return the command's id so that outdated
 * answers can be told apart. `reconcile` and `drainAdmissions` follow the machine by awaiting the
 * tasks registered under those keys.
 */
#include "activity/realm_presentation_coordinator.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "identity/approval_request.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "realm_presentation/core_log.hpp"

namespace velthor::activity {

namespace {

namespace asio = boost::asio;
namespace PM = activity::PresentationMachine;
using Coordinator = RealmPresentationCoordinator;
using Event = PM::Event;
using OptionalEvent = std::optional<Event>;

// The bytes of an activity's packet when it can be opened: not empty,
// canonical, and, with a summary, a summary naming a 32-byte request id.
std::optional<Coordinator::Bytes> decodeActivityPacket(const std::string& packet,
                                                       const std::optional<std::string>& requestID) {
    if (packet.empty()) return std::nullopt;
    auto bytes = Coordinator::pushTextBytes(packet);
    if (!bytes) return std::nullopt;
    if (requestID) {
        const auto id = Coordinator::pushTextBytes(*requestID);
        if (!id || id->size() != 32) return std::nullopt;
    }
    return bytes;
}

// The surface is read without suspending, so the parts of a snapshot belong to the same turn of
// the executor.
PM::Snapshot snapshotOf(const Coordinator::ActivitySurface& surface, const platform::async::Clock& wall) {
    Coordinator::ActivitySurface::Queue queue = surface.queue();
    PM::Snapshot snapshot;
    snapshot.now = wall.nowSeconds();
    snapshot.running = surface.running();
    snapshot.tokens = surface.tokens();
    // A queue that is not ready contributes no pending requests, but its finalized ids are still
    // taken over.
    if (queue.ready) snapshot.pending = std::move(queue.pending);
    snapshot.finalized = std::move(queue.finalized);
    return snapshot;
}

}  // namespace

// Both clocks are kept by reference and must outlive the coordinator. `owner` is copied rather
// than moved into `owner_` because the runner needs it too.
RealmPresentationCoordinator::RealmPresentationCoordinator(asio::any_io_executor owner, SendReceipt sendReceipt,
                                                           platform::async::Clock& wall, platform::async::Clock& monotonic)
    : owner_(owner),
      sendReceipt_(std::move(sendReceipt)),
      wall_(wall),
      monotonic_(monotonic),
      machine_(PM::State{}, owner) {}

// Shared ownership is required: `shared_from_this` in `reconcile` throws without it, and
// `weak_from_this` in `send` would be empty, so task events would be dropped.
std::shared_ptr<Coordinator> RealmPresentationCoordinator::make(asio::any_io_executor owner, SendReceipt sendReceipt,
                                                                platform::async::Clock& wall, platform::async::Clock& monotonic) {
    return std::make_shared<Coordinator>(std::move(owner), std::move(sendReceipt), wall, monotonic);
}

void RealmPresentationCoordinator::send(Event event) {
    const std::weak_ptr<Coordinator> weak = weak_from_this();
    // Copied before the event is applied, so the commands of one event see the same surface.
    // `effect` refers to this local and must not be kept beyond the call.
    const std::optional<ActivitySurface> surface = surface_;
    // A task's event comes back in a turn of its own on the owner's executor.
    const Runner::Send back = [weak, owner = owner_](Event answered) -> asio::awaitable<void> {
        co_await asio::post(owner, asio::use_awaitable);
        // Locked after the hop to the executor, since the coordinator may have been destroyed
        // while the event was queued.
        if (const auto self = weak.lock()) {
            self->send(std::move(answered));
        }
    };
    const Runner::EffectFunction effect = [this, &surface](const PM::Command& command) {
        return translate(command, surface);
    };
    machine_.apply(std::move(event), back, effect);
}

// Receipts and admissions also supply a `failed` function giving an event with success false; the
// pass steps and the timer supply none. The operations are coroutine lambdas whose captures live
// in the function object, not in the coroutine frame, so that object has to be kept until the
// coroutine has ended.
Coordinator::Runner::Effect RealmPresentationCoordinator::translate(const PM::Command& command,
                                                                    const std::optional<ActivitySurface>& surface) {
    using Effect = Runner::Effect;
    using Operation = Runner::Operation;
    // Tasks capture these pointers instead of `this`, so they do not extend the coordinator's
    // life; the clocks must outlive the tasks.
    platform::async::Clock* wall = &wall_;
    platform::async::Clock* monotonic = &monotonic_;
    if (const auto* c = std::get_if<PM::command::SendReceipt>(&command)) {
        Operation receipt = [sendReceipt = sendReceipt_, o = c->observation, n = c->id]() -> asio::awaitable<OptionalEvent> {
            // A failure is not reported; the machine sends the receipt again later.
            const std::exception_ptr failure = co_await platform::failureOf(sendReceipt(o));
            const bool succeeded = !failure;
            co_return Event{PM::event::ReceiptFinished{o, n, succeeded}};
        };
        auto failed = [o = c->observation, n = c->id] { return Event{PM::event::ReceiptFinished{o, n, false}}; };
        return Effect::run(PM::Key::receipt(c->observation), std::move(receipt), std::move(failed));
    }
    if (const auto* c = std::get_if<PM::command::Admit>(&command)) {
        Operation admit = [surface, p = c->packet, n = c->id]() -> asio::awaitable<OptionalEvent> {
            // Without a surface the admission is still answered, as failed, so the machine learns
            // that this id is over. The pass steps below produce no event in that case.
            if (!surface) co_return Event{PM::event::AdmissionFinished{p.compact, n, false}};
            const std::optional<Request> admitted = co_await surface->receive(p.compact, p.requestID);
            co_return Event{PM::event::AdmissionFinished{p.compact, n, admitted.has_value()}};
        };
        auto failed = [compact = c->packet.compact, n = c->id] {
            return Event{PM::event::AdmissionFinished{compact, n, false}};
        };
        return Effect::run(PM::Key::forPacket(c->packet.compact), std::move(admit), std::move(failed));
    }
    if (const auto* c = std::get_if<PM::command::ReadActivity>(&command)) {
        Operation read = [surface, weak = weak_from_this(), wall, n = c->id]() -> asio::awaitable<OptionalEvent> {
            if (!surface) co_return std::nullopt;
            // `self` keeps the coordinator alive while the admissions are awaited. The snapshot is
            // taken after them, so it includes what they changed in the queue.
            if (auto self = weak.lock()) {
                co_await self->drainAdmissions();
            }
            co_return Event{PM::event::ActivityRead{n, snapshotOf(*surface, *wall)}};
        };
        return Effect::run(PM::Key::activity(), std::move(read), nullptr);
    }
    if (const auto* c = std::get_if<PM::command::ApplyPlan>(&command)) {
        Operation apply = [surface, wall, plan = c->plan, n = c->id]() -> asio::awaitable<OptionalEvent> {
            if (!surface) co_return std::nullopt;
            const bool applied = co_await surface->apply(plan);
            // A refused plan is reported by an empty snapshot, which makes the machine read again
            // or give up after repeated refusals.
            if (!applied) {
                co_return Event{PM::event::ActivityApplied{n, std::nullopt, {}}};
            }
            PM::Snapshot snapshot = snapshotOf(*surface, *wall);
            // Computed from a snapshot taken after the plan was applied, so it reflects the
            // surface as it is now. It has to come before the next line moves that snapshot away.
            Observations visible = activityObservations(snapshot.running, snapshot.now);
            co_return Event{PM::event::ActivityApplied{n, std::move(snapshot), std::move(visible)}};
        };
        return Effect::run(PM::Key::activity(), std::move(apply), nullptr);
    }
    if (const auto* c = std::get_if<PM::command::SettleActivity>(&command)) {
        Operation settle = [surface, wall, settling = *c]() -> asio::awaitable<OptionalEvent> {
            if (!surface) co_return std::nullopt;
            co_await surface->registerToken(settling.token);
            // Registering the token may take time, and the step can be cancelled meanwhile.
            // Checking here keeps a cancelled step from running the cleanup or reporting a result.
            const bool cancelled = co_await platform::async::isCancelled();
            if (cancelled) co_return std::nullopt;
            // Stays empty when no cleanup was asked for, so such a step reports no completions.
            std::set<std::string> completed;
            if (settling.cleanup) {
                completed = co_await surface->cleanup(settling.presented);
            }
            co_return Event{PM::event::ActivitySettled{settling.id, std::move(completed), wall->nowSeconds()}};
        };
        return Effect::run(PM::Key::activity(), std::move(settle), nullptr);
    }
    if (const auto* c = std::get_if<PM::command::SleepUntil>(&command)) {
        Operation sleep = [wall, monotonic, r = c->receipt]() -> asio::awaitable<OptionalEvent> {
            const auto deadline = platform::async::Clock::TimePoint(std::chrono::seconds(r.deadline));
            // The deadline is in wall time, but the sleep runs on the monotonic clock, so the
            // difference is taken once, up front. A deadline of 500 at wall time 480 gives 20
            // seconds; at 510 it would be negative and is raised to zero. The event carries the
            // wall time read after waking.
            const auto wait = std::max(platform::async::Clock::Duration::zero(), deadline - wall->now());
            co_await monotonic->sleepFor(wait);
            co_return Event{PM::event::Expired{r.id, wall->nowSeconds()}};
        };
        return Effect::run(PM::Key::expiry(), std::move(sleep), nullptr);
    }
    if (const auto* c = std::get_if<PM::command::Cancel>(&command)) {
        return Effect::cancel(c->key);
    }
    // `Finish` is the one kind left at this point. A new kind of command needs its own branch
    // above, or `std::get` throws.
    return Effect::finish(std::get<PM::command::Finish>(command).key);
}

void RealmPresentationCoordinator::connect(ActivitySurface surface) {
    // Set before the event is sent, because `send` copies `surface_` for the tasks that event
    // starts.
    surface_ = std::move(surface);
    send(PM::event::Connected{});
}

void RealmPresentationCoordinator::stop() {
    // Cleared first, so effects of the stop get no surface. Tasks already running hold their own
    // copy, and the machine's cancel commands are what reach them.
    surface_.reset();
    send(PM::event::Stopped{});
}

// Relies on `send` having updated the state by the time it returns; the answer is a copy of that
// state.
Coordinator::Identities RealmPresentationCoordinator::observe(Observations observations,
                                                              std::vector<Request> pending, std::int64_t now) {
    send(PM::event::Observed{std::move(observations), std::move(pending), now});
    return machine_.state.visible;
}

asio::awaitable<void> RealmPresentationCoordinator::reconcile(std::set<std::string> finalized, bool cleanup) {
    // Holds the coordinator for the whole wait, as the loop reads `machine_` again after
    // suspending.
    const auto self = shared_from_this();
    send(PM::event::Reconcile{std::move(finalized), cleanup, now()});
    // No pass exists when the machine is disconnected: the finalized ids are recorded and there is
    // nothing to wait for.
    if (!machine_.state.pass) co_return;
    const std::int64_t drain = machine_.state.pass->drain;
    // A chain consists of several tasks that follow one another under the same key, so the task is
    // looked up again in every round. Continued passes keep the `drain` number; a fresh chain gets
    // another one, which ends the wait here.
    while (machine_.state.pass && machine_.state.pass->drain == drain) {
        const auto found = machine_.tasks.find(PM::Key::activity());
        if (found == machine_.tasks.end()) co_return;
        // Copied out of the map, because the entry can be replaced or erased while this coroutine
        // is suspended.
        const platform::async::Task<void> step = found->second;
        co_await step.finished();
    }
}

asio::awaitable<void> RealmPresentationCoordinator::drainAdmissions() {
    if (!surface_) co_return;
    // A local copy stays usable if `stop` clears `surface_` in between.
    const ActivitySurface surface = *surface_;
    if (!surface.queue().ready) co_return;
    send(scan(takeSnapshot(surface)));
    // The tasks are collected before the first wait, since `admissions` and `tasks` can change
    // during it. Admissions from earlier scans are awaited too, but not those started after this
    // point.
    std::vector<platform::async::Task<void>> admitting;
    for (const auto& entry : machine_.state.admissions) {
        if (const auto found = machine_.tasks.find(PM::Key::forPacket(entry.first)); found != machine_.tasks.end()) {
            admitting.push_back(found->second);
        }
    }
    for (const auto& task : admitting) {
        co_await task.finished();
    }
}

// Packets, request ids and request digests are decoded here as well as tokens, so the label "push
// token" in the log call covers them all.
std::optional<Coordinator::Bytes> RealmPresentationCoordinator::pushTextBytes(const std::string& text) {
    // Assigned inside the body (see completionProof): GCC 12 at -O3 warns
    // falsely when an empty optional<Bytes> fallback is moved out.
    std::optional<Bytes> token;
    platform::recoverFrom<realm_presentation::RealmCheckErrors>(realm_presentation::coreLog(), "push token",
                                            [&] { token = identity::VelthorIdentity::realmPushToken(text); });
    return token;
}

PM::Snapshot RealmPresentationCoordinator::takeSnapshot(const ActivitySurface& surface) const {
    return snapshotOf(surface, wall_);
}

// Works out which packets can be opened, as the machine receives this as a set of texts and does
// no decoding for it. Without a summary a packet is judged by its own bytes alone.
PM::event::Scanned RealmPresentationCoordinator::scan(PM::Snapshot snapshot) {
    std::set<std::string> valid;
    for (const auto& running : snapshot.running) {
        const auto& content = running.content();
        if (!content.packet) continue;
        const std::optional<std::string> requestID =
            content.summary ? std::optional(content.summary->requestID) : std::nullopt;
        if (decodeActivityPacket(*content.packet, requestID)) valid.insert(*content.packet);
    }
    return PM::event::Scanned{std::move(snapshot), std::move(valid)};
}

// Lists what the running activities show, with the activity's id as the surface name. An activity
// that is stale, has no summary or has reached its expiry is left out: with `expiresAt` 500 it
// counts at 499 but not at 500. Text that does not decode drops that activity and leaves the
// others.
Coordinator::Observations RealmPresentationCoordinator::activityObservations(const std::vector<Running>& running,
                                                                            std::int64_t now) {
    Observations out;
    for (const auto& activity : running) {
        const auto& summary = activity.content().summary;
        if (!activity.isFreshAt(now) || !summary || now >= summary->expiresAt) continue;
        auto id = Coordinator::pushTextBytes(summary->requestID);
        auto digest = Coordinator::pushTextBytes(summary->requestDigest);
        if (!id || !digest) continue;
        out.insert(Observation{activity.id(), {std::move(*id), std::move(*digest)}});
    }
    return out;
}

asio::awaitable<void> RealmPresentationCoordinator::refreshActivityToken() {
    if (!surface_) co_return;
    const ActivitySurface surface = *surface_;
    const PM::Snapshot snapshot = takeSnapshot(surface);
    // Points into `snapshot.running`, which stays unchanged until the function ends.
    const Running* best = nullptr;
    for (const auto& candidate : snapshot.running) {
        const auto& content = candidate.content();
        if (!candidate.isFreshAt(snapshot.now) || content.pendingCount < 1 || !content.summary) continue;
        // The first candidate is taken as it is; a later one replaces it only when `precedes`
        // ranks it ahead.
        if (best == nullptr ||
            activity::RealmActivityPlan::precedes(candidate, *best, snapshot.now, snapshot.tokens)) {
            best = &candidate;
        }
    }
    std::optional<Bytes> token;
    if (best != nullptr) {
        if (const auto found = snapshot.tokens.find(best->id()); found != snapshot.tokens.end()) token = found->second;
    }
    // Called even without a candidate or a known token, in which case the surface receives an
    // empty optional.
    co_await surface.registerToken(std::move(token));
}

// Answers the identities that are both shown by an activity and still waiting in the queue. Ids
// finalized in the snapshot or remembered by the machine are taken out first. Id and digest must
// both match, so an activity showing the same id with another digest does not count.
Coordinator::Identities RealmPresentationCoordinator::activityIdentities() {
    if (!surface_) return {};
    const PM::Snapshot snapshot = takeSnapshot(*surface_);
    const auto finished = PM::finalizedSet(machine_.state, snapshot.now, snapshot.finalized);
    Identities queued;
    for (const auto& request : PM::pendingQueue(snapshot.pending, snapshot.now, finished)) {
        queued.insert({request.requestID, request.digest});
    }
    Identities out;
    for (const auto& observation : activityObservations(snapshot.running, snapshot.now)) {
        if (queued.contains(observation.identity)) out.insert(observation.identity);
    }
    return out;
}

}  // namespace velthor::activity
