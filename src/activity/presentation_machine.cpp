/*
 * Turns each event into a change of State and an ordered list of commands, with reduce picking the
 * transition by the event's type. Work that is started gets an id from nextID, and the event that
 * answers it must bring the same id back or it changes nothing. A pass over the activity surface
 * moves from Reading to Applying to Settling, and a chain of passes repeats this while plans are
 * refused or something new turns up. An applied plan also refreshes the receipts and the expiry
 * timer. Scanned and Reconcile yield commands only after Connected has been seen.
 */
#include "activity/presentation_machine.hpp"

#include <algorithm>
#include <functional>

#include "activity/text_order.hpp"
#include "base/base64.hpp"

namespace velthor::activity {

namespace {

// How long a reported finalization is remembered.
constexpr std::int64_t kFinalizationMemory = 900;
// Refused plans re-planned within one chain before the chain ends.
constexpr std::int64_t kMaximumStaleReplans = 3;

}  // namespace

// Surfaces tie when neither precedes the other in text order, not when their strings are equal, so
// both directions are asked before the identity decides.
bool ObservationOrder::operator()(const Observation& a, const Observation& b) const {
    if (textOrderLess(a.surface, b.surface)) return true;
    if (textOrderLess(b.surface, a.surface)) return false;
    if (a.identity.requestID != b.identity.requestID) {
        return a.identity.requestID < b.identity.requestID;
    }
    return a.identity.digest < b.identity.digest;
}

// The length is mixed in after the bytes so that the border between request id and digest counts:
// "ab" with "c" and "a" with "bc" feed the same bytes but different lengths. The multiplication
// binds before the xor and wraps as unsigned arithmetic.
std::size_t hashValue(const Observation& observation) noexcept {
    std::size_t seed = std::hash<std::string>{}(observation.surface);
    const auto mixBytes = [&seed](const base::Bytes& bytes) {
        for (const auto byte : bytes) seed = seed * 1099511628211ULL ^ byte;
        seed = seed * 1099511628211ULL ^ bytes.size();
    };
    mixBytes(observation.identity.requestID);
    mixBytes(observation.identity.digest);
    return seed;
}

namespace PresentationMachine {

namespace {

using namespace command;

// Increments first, so a new State hands out 1 and the default id 0 never belongs to started work.
std::int64_t nextID(State& state) { return ++state.sequence; }

// The text form in which finalized sets and activity summaries name a request; raw id bytes must
// pass through here before being compared with them.
std::string idText(const Request& request) { return base::encodeBase64URL(request.requestID); }

RealmNotificationIdentity identityOf(const Request& request) {
    return RealmNotificationIdentity{request.requestID, request.digest};
}

// Soonest expiry first; the id breaks ties so that the result does not depend on the input order.
bool requestOrder(const Request& a, const Request& b) {
    if (a.expiresAt != b.expiresAt) return a.expiresAt < b.expiresAt;
    return a.requestID < b.requestID;
}

// Brings the receipts in flight in line with what is shown now. An identity has at most one new
// receipt started at a time: if surfaces A and B both show it, A is sent first, and B gets its
// turn in a later call, once A is acknowledged.
std::vector<Command> syncReceipts(State& state, const std::set<Observation, ObservationOrder>& observations,
                                  const std::vector<Request>& requests, std::int64_t now) {
    std::map<RealmNotificationIdentity, std::int64_t> expiries;
    for (const auto& request : requests) {
        // A request is already expired in the second of its deadline.
        if (now >= request.expiresAt) continue;
        const auto identity = identityOf(request);
        const auto found = expiries.find(identity);
        // Of several requests with one identity the earliest expiry counts: 100 and 80 give 80.
        if (found == expiries.end() || request.expiresAt < found->second) {
            expiries[identity] = request.expiresAt;
        }
    }
    std::vector<Observation> current;  // in the observation order
    for (const auto& observation : observations) {
        if (expiries.contains(observation.identity)) current.push_back(observation);
    }
    state.visible.clear();
    for (const auto& observation : current) state.visible.insert(observation.identity);
    // An acknowledgement lasts only until the deadline its receipt carried, which also keeps this
    // map from growing without end.
    std::erase_if(state.acknowledged, [now](const auto& entry) { return entry.second <= now; });

    const ObservationOrder order;
    const auto isCurrent = [&](const Observation& o) {
        // The search relies on current having been filled from a set sorted by this same order.
        return std::binary_search(current.begin(), current.end(), o, order);
    };
    std::vector<Command> commands;
    for (auto it = state.receipts.begin(); it != state.receipts.end();) {
        if (isCurrent(it->first)) {
            ++it;
            continue;
        }
        // The key is copied into the command before the erase destroys the entry it comes from.
        commands.emplace_back(Cancel{Key::receipt(it->first)});
        it = state.receipts.erase(it);
    }
    // Collected after the cancellations: when a request moves from surface A to surface B, A's
    // receipt is cancelled and B's is sent in the same call.
    std::set<RealmNotificationIdentity> busy;
    for (const auto& entry : state.receipts) busy.insert(entry.first.identity);
    for (const auto& observation : current) {
        if (state.acknowledged.contains(observation) || busy.contains(observation.identity)) continue;
        busy.insert(observation.identity);
        const std::int64_t id = nextID(state);
        // The lookup cannot fail, because current holds only observations whose identity is in
        // expiries.
        state.receipts[observation] = Receipt{id, expiries.at(observation.identity)};
        commands.emplace_back(SendReceipt{observation, id});
    }
    return commands;
}

// Makes the timer match the plan's deadline. With 500 armed, 500 again returns nothing and lets
// the timer run on, while 450 stores a new id and sleeps anew. No Cancel is issued for the
// replaced timer; its Expired event would carry the old id and be ignored.
std::vector<Command> armExpiry(State& state, std::optional<std::int64_t> deadline) {
    if (state.expiry && !deadline) {
        state.expiry.reset();
        return {Cancel{Key::expiry()}};
    }
    // A timer without a wanted deadline was handled above, so the dereference here always finds a
    // value.
    if ((state.expiry && state.expiry->deadline == *deadline) || (!state.expiry && !deadline)) {
        return {};
    }
    state.expiry = Receipt{nextID(state), *deadline};
    return {SleepUntil{*state.expiry}};
}

// The first pass lends its id to the whole chain as drain, and the count of refused plans starts
// at zero.
std::vector<Command> startFreshPass(State& state, bool cleansUp) {
    const std::int64_t id = nextID(state);
    state.pass = Pass{.drain = id, .id = id, .cleansUp = cleansUp, .staleReplans = 0, .phase = Pass::Reading{},
                      .replan = false, .needsCleanup = false};
    return {ReadActivity{id}};
}

// A new reading pass of the same chain.
std::vector<Command> continueChain(State& state, bool cleansUp, std::int64_t staleReplans) {
    // Read before the assignment below replaces the pass, so a pass must exist here. Only drain
    // survives by itself; the new id makes late answers to the previous pass stale.
    const std::int64_t drain = state.pass->drain;
    const std::int64_t id = nextID(state);
    state.pass = Pass{.drain = drain, .id = id, .cleansUp = cleansUp, .staleReplans = staleReplans,
                      .phase = Pass::Reading{}, .replan = false, .needsCleanup = false};
    return {ReadActivity{id}};
}

// Answers null for a missing pass, another id or another phase, which is how late and repeated
// events are ignored. The pointer leads into state.pass and dangles once the phase or the pass is
// replaced.
template <class Phase>
Phase* currentPhase(State& state, std::int64_t id) {
    if (!state.pass || state.pass->id != id) return nullptr;
    return std::get_if<Phase>(&state.pass->phase);
}

std::vector<Command> onReconcile(State& state, const event::Reconcile& e) {
    // Done before the connection check, so finalizations reported while disconnected still count
    // later.
    rememberFinalized(state, e.finalized, e.now);
    if (!state.connected) return {};
    // Two passes never overlap: the request is noted on the running pass and taken up when that
    // pass settles or its chain gives up.
    if (state.pass) {
        state.pass->replan = true;
        if (e.cleanup) state.pass->needsCleanup = true;
        return {};
    }
    return startFreshPass(state, e.cleanup);
}

std::vector<Command> onScanned(State& state, const event::Scanned& e) {
    if (!state.connected) return {};
    const Snapshot& snapshot = e.snapshot;
    std::vector<Running> fresh;
    std::set<std::string> freshPackets;
    for (const auto& running : snapshot.running) {
        if (!running.isFreshAt(snapshot.now)) continue;
        fresh.push_back(running);
        if (running.content().packet) freshPackets.insert(*running.content().packet);
    }
    const auto candidates = candidatePackets(fresh, snapshot.pending, e.validPackets, snapshot.now);
    // A packet no fresh activity carries any more is forgotten, so it can be admitted again if it
    // returns.
    std::erase_if(state.admittedPackets, [&](const std::string& packet) { return !freshPackets.contains(packet); });
    std::vector<Command> commands;
    for (auto it = state.admissions.begin(); it != state.admissions.end();) {  // ascending text order
        // Tested against all fresh packets, not the candidates: an admission under way is not
        // cancelled merely because its request has meanwhile appeared among the pending ones.
        if (freshPackets.contains(it->first)) {
            ++it;
            continue;
        }
        commands.emplace_back(Cancel{Key::forPacket(it->first)});
        it = state.admissions.erase(it);
    }
    for (const auto& packet : candidates) {
        // Also catches one packet carried by two activities, since the first round of the loop has
        // already recorded it.
        if (state.admittedPackets.contains(packet.compact) || state.admissions.contains(packet.compact)) continue;
        if (!packet.canOpen) {
            // Recorded as admitted without a command, so it is not looked at again while a fresh
            // activity carries it.
            state.admittedPackets.insert(packet.compact);
            continue;
        }
        const std::int64_t id = nextID(state);
        state.admissions[packet.compact] = id;
        commands.emplace_back(Admit{packet, id});
    }
    return commands;
}

std::vector<Command> onActivityRead(State& state, const event::ActivityRead& e) {
    if (currentPhase<Pass::Reading>(state, e.id) == nullptr) return {};
    const Snapshot& snapshot = e.snapshot;
    std::set<std::string> finished = finalizedSet(state, snapshot.now, snapshot.finalized);
    const auto running = RealmActivityPlan::ordered(snapshot.running, snapshot.tokens, snapshot.now);
    const auto queue = pendingQueue(snapshot.pending, snapshot.now, finished);
    RealmActivityPlan plan = RealmActivityPlan::plan(running, queue, finished, snapshot.tokens, snapshot.now);
    // The plan is copied into the phase first because the next line moves it away. The finished
    // set is kept to tell later which completions are new.
    state.pass->phase = Pass::Applying{plan, std::move(finished)};
    return {ApplyPlan{e.id, std::move(plan)}};
}

std::vector<Command> onActivityApplied(State& state, const event::ActivityApplied& e) {
    const auto* applying = currentPhase<Pass::Applying>(state, e.id);
    if (applying == nullptr) return {};
    if (e.snapshot) {
        const Snapshot& snapshot = *e.snapshot;
        // Copies, because applying points into the phase that is replaced below while the plan is
        // still needed for the token.
        const RealmActivityPlan plan = applying->plan;
        std::set<std::string> finished = applying->finished;
        const auto queue =
            pendingQueue(snapshot.pending, snapshot.now, finalizedSet(state, snapshot.now, snapshot.finalized));
        // Must run before SettleActivity is built, which takes state.visible as refreshed here.
        std::vector<Command> commands = syncReceipts(state, e.visible, queue, snapshot.now);
        for (auto& command : armExpiry(state, plan.expiry)) commands.push_back(std::move(command));
        state.pass->phase = Pass::Settling{std::move(finished)};
        commands.emplace_back(SettleActivity{e.id, settleToken(plan, snapshot.now, snapshot.running, snapshot.tokens),
                                             state.visible, state.pass->cleansUp});
        return commands;
    }
    const bool cleanup = state.pass->cleansUp || state.pass->needsCleanup;
    // Refusals raise the count from 0 to 1, 2 and 3, each with a new read; the fourth refusal ends
    // the chain.
    if (state.pass->staleReplans < kMaximumStaleReplans) {
        return continueChain(state, cleanup, state.pass->staleReplans + 1);
    }
    // Saved before the reset. A reconcile that arrived meanwhile gets a new chain with its own
    // count, placed after the Finish of the old one.
    const bool replan = state.pass->replan;
    state.pass.reset();
    std::vector<Command> commands{Finish{Key::activity()}};
    if (replan) {
        for (auto& command : startFreshPass(state, cleanup)) commands.push_back(std::move(command));
    }
    return commands;
}

std::vector<Command> onActivitySettled(State& state, const event::ActivitySettled& e) {
    const auto* settling = currentPhase<Pass::Settling>(state, e.id);
    if (settling == nullptr) return {};
    // With finished {x} and completed {x, y}, y is new and another pass follows. Remembering y
    // puts it into the next pass's finished set, so the same answer then ends the chain.
    const bool newlyCompleted = std::any_of(e.completed.begin(), e.completed.end(),
                                            [&](const std::string& id) { return !settling->finished.contains(id); });
    if (newlyCompleted) {
        rememberFinalized(state, e.completed, e.now);
    } else if (!state.pass->replan) {
        state.pass.reset();
        return {Finish{Key::activity()}};
    }
    // Only cleanup asked for during this pass is carried on; its own cleansUp already went out
    // with SettleActivity.
    return continueChain(state, state.pass->needsCleanup, state.pass->staleReplans);
}

// The cancels are built from the maps before these are cleared. Acknowledgements, finalizations
// and the sequence survive, so answers to work from before the stop cannot match ids given out
// after a reconnect.
std::vector<Command> onStopped(State& state) {
    std::vector<Command> commands;
    for (const auto& entry : state.receipts) commands.emplace_back(Cancel{Key::receipt(entry.first)});
    for (const auto& entry : state.admissions) commands.emplace_back(Cancel{Key::forPacket(entry.first)});
    state.connected = false;
    state.visible.clear();
    state.admittedPackets.clear();
    state.receipts.clear();
    state.admissions.clear();
    state.pass.reset();
    state.expiry.reset();
    commands.emplace_back(Cancel{Key::activity()});
    commands.emplace_back(Cancel{Key::expiry()});
    return commands;
}

}  // namespace

std::set<std::string> finalizedSet(const State& state, std::int64_t now, const std::set<std::string>& finalized) {
    std::set<std::string> out = finalized;
    for (const auto& [id, until] : state.finalizations) {
        // An id remembered at 1000 is held until 1900: it still counts at 1899 and no longer at
        // 1900.
        if (until > now) out.insert(id);
    }
    return out;
}

void rememberFinalized(State& state, const std::set<std::string>& finalized, std::int64_t now) {
    std::erase_if(state.finalizations, [now](const auto& entry) { return entry.second <= now; });
    // Reporting an id again restarts its time.
    for (const auto& id : finalized) state.finalizations[id] = now + kFinalizationMemory;
}

std::vector<Request> pendingQueue(const std::vector<Request>& pending, std::int64_t now,
                                  const std::set<std::string>& finalized) {
    std::vector<Request> kept;
    std::set<base::Bytes, base::BytesLess> seen;
    for (const auto& request : pending) {
        // Only kept requests enter seen, so an expired copy does not hide a live one with the same
        // id. Among live copies the first in input order wins, whatever its expiry.
        if (now >= request.expiresAt || finalized.contains(idText(request)) || seen.contains(request.requestID)) {
            continue;
        }
        seen.insert(request.requestID);
        kept.push_back(request);
    }
    std::stable_sort(kept.begin(), kept.end(), requestOrder);
    return kept;
}

// Packets without a summary always qualify. Duplicates are left in; onScanned sorts them out.
std::vector<Packet> candidatePackets(const std::vector<Running>& fresh, const std::vector<Request>& pending,
                                     const std::set<std::string>& validPackets, std::int64_t now) {
    std::vector<Packet> out;
    for (const auto& running : fresh) {
        const auto& content = running.content();
        if (!content.packet) continue;
        if (content.summary) {
            if (now >= content.summary->expiresAt) continue;
            const bool inApp = std::any_of(pending.begin(), pending.end(), [&](const Request& request) {
                // Both id and digest must match: a pending request with the same id but another
                // digest does not hold the packet back.
                return idText(request) == content.summary->requestID &&
                       base::encodeBase64URL(request.digest) == content.summary->requestDigest;
            });
            if (inApp) continue;
        }
        out.push_back(Packet{*content.packet,
                             content.summary ? std::optional(content.summary->requestID) : std::nullopt,
                             validPackets.contains(*content.packet)});
    }
    return out;
}

std::optional<base::Bytes> settleToken(const RealmActivityPlan& plan, std::int64_t now,
                                       const std::vector<Running>& running, const RealmActivityPlan::Tokens& tokens) {
    if (plan.keptID) {
        // The token from the snapshot goes before the one stored in the plan, which is only the
        // fallback.
        if (const auto found = tokens.find(*plan.keptID); found != tokens.end()) return found->second;
        return plan.token;
    }
    if (!plan.start) return std::nullopt;
    // A plan that starts an activity names no id to look up here, so the activity is sought among
    // the running ones: fresh, with something pending and a summary, and first by the planner's
    // own order.
    const Running* best = nullptr;
    for (const auto& candidate : running) {
        if (!candidate.isFreshAt(now) || candidate.content().pendingCount <= 0 || !candidate.content().summary) {
            continue;
        }
        if (best == nullptr || RealmActivityPlan::precedes(candidate, *best, now, tokens)) best = &candidate;
    }
    if (best == nullptr) return std::nullopt;
    if (const auto found = tokens.find(best->id()); found != tokens.end()) return found->second;
    return std::nullopt;
}

std::vector<Command> reduce(State& state, const Event& event) {
    return std::visit(
        [&state](const auto& e) -> std::vector<Command> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Observed>) {
                return syncReceipts(state, e.observations, e.requests, e.now);
            } else if constexpr (std::is_same_v<E, event::ReceiptFinished>) {
                const auto found = state.receipts.find(e.observation);
                if (found == state.receipts.end() || found->second.id != e.id) return {};
                const std::int64_t deadline = found->second.deadline;
                state.receipts.erase(found);
                // A failed receipt leaves no trace, so the next syncReceipts sends it again if it
                // is still shown and pending.
                if (e.succeeded) state.acknowledged[e.observation] = deadline;
                return {Finish{Key::receipt(e.observation)}};
            } else if constexpr (std::is_same_v<E, event::Scanned>) {
                return onScanned(state, e);
            } else if constexpr (std::is_same_v<E, event::AdmissionFinished>) {
                const auto found = state.admissions.find(e.compact);
                if (found == state.admissions.end() || found->second != e.id) return {};
                state.admissions.erase(found);
                // After a failure the packet is in neither collection, and the next scan may admit
                // it again.
                if (e.succeeded) state.admittedPackets.insert(e.compact);
                return {Finish{Key::forPacket(e.compact)}};
            } else if constexpr (std::is_same_v<E, event::Reconcile>) {
                return onReconcile(state, e);
            } else if constexpr (std::is_same_v<E, event::ActivityRead>) {
                return onActivityRead(state, e);
            } else if constexpr (std::is_same_v<E, event::ActivityApplied>) {
                return onActivityApplied(state, e);
            } else if constexpr (std::is_same_v<E, event::ActivitySettled>) {
                return onActivitySettled(state, e);
            } else if constexpr (std::is_same_v<E, event::Expired>) {
                if (!state.expiry || state.expiry->id != e.id) return {};
                // Cleared before the new pass, so that armExpiry sets a timer even if the next
                // plan names the same deadline.
                state.expiry.reset();
                std::vector<Command> commands{Finish{Key::expiry()}};
                for (auto& command : onReconcile(state, event::Reconcile{{}, true, e.now})) {
                    commands.push_back(std::move(command));
                }
                return commands;
            } else if constexpr (std::is_same_v<E, event::Connected>) {
                // Starts no pass by itself; that takes a later Reconcile.
                state.connected = true;
                return {};
            } else {
                // Stopped is the one alternative left; a new event type without its own branch
                // would land here too.
                return onStopped(state);
            }
        },
        event);
}

}  // namespace PresentationMachine

// Mixes in just the field its kind uses, so activity and expiry keys hash by kind alone. Equal
// keys hash equally, as an unordered container requires.
std::size_t PresentationMachine::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t seed = static_cast<std::size_t>(key.kind);
    if (key.kind == Key::Kind::receipt && key.observation) {
        seed = seed * 31 + hashValue(*key.observation);
    } else if (key.kind == Key::Kind::packet) {
        seed = seed * 31 + std::hash<std::string>{}(key.packet);
    }
    return seed;
}

}  // namespace velthor::activity
