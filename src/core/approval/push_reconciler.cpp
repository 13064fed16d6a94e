/*
 * Drives the push registration machine inside an actor: calls from outside become events, and the
 * commands the machine answers with become saves, timed waits, token checks, uploads and status
 * messages. Every event passes through sendNow, which applies it and maps its commands through
 * effect; work that takes time runs as a task whose result returns as another event. The machine,
 * the upload function and the observer table are touched only on the actor, so they need no lock.
 * An upload can start only after connect has installed the upload function, and shutdown takes it
 * away again.
 */
#include "core/approval/push_reconciler.hpp"

#include <algorithm>
#include <chrono>

#include "core/approval/service_dependencies.hpp"
#include "schema/failures.hpp"
#include "platform/async/detach.hpp"
#include "realm_presentation/core_log.hpp"

namespace velthor::core::approval {

namespace async = platform::async;
using Machine = PushRegistrationMachine;

// Ties one observer's entry to the life of its stream, which holds the guard through a shared
// pointer. Copying is forbidden because each destruction starts a removal, so a copy would drop
// the observer while its stream is still read.
struct RealmPushReconciler::StatusStream::Guard {
    Guard(asio::any_io_executor executor, std::weak_ptr<RealmPushReconciler> owner, ObserverID id)
        : executor(std::move(executor)), owner(std::move(owner)), id(id) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The consumer is gone: a task that holds the reconciler weakly forgets
    // the observer on the actor.
    ~Guard() {
        try {
            // A destructor cannot wait for the actor, so the removal runs as a detached task. If
            // the reconciler is already gone, its table went with it and there is nothing to
            // remove.
            auto remove = [id = id](std::weak_ptr<RealmPushReconciler> weak) -> asio::awaitable<void> {
                if (auto self = weak.lock()) {
                    co_await self->removeObserver(id);
                }
            };
            async::detachWeak(executor, realm_presentation::coreLog(), "push observer removal", owner, std::move(remove));
        } catch (...) {  // nothing leaves a destructor
            // Out of memory: the observer stays until the reconciler ends.
        }
    }

    asio::any_io_executor executor;
    std::weak_ptr<RealmPushReconciler> owner;
    ObserverID id;
};

std::shared_ptr<RealmPushReconciler> RealmPushReconciler::make(const asio::any_io_executor& executor,
                                                               bool requiresBootstrap,
                                                               RealmPushPresentation presentation,
                                                               Dependencies dependencies) {
    const Dependencies& d = dependencies;
    requireDependencies("RealmPushReconciler", {{"now", bool(d.now)},
                                                {"load", bool(d.load)},
                                                {"save", bool(d.save)},
                                                {"tokenPresent", bool(d.tokenPresent)},
                                                {"backgroundTime", bool(d.backgroundTime)}});
    // The object must be owned by a shared pointer, because its methods call shared_from_this and
    // weak_from_this. The dependencies are checked before they are moved into it.
    return std::shared_ptr<RealmPushReconciler>(
        new RealmPushReconciler(executor, requiresBootstrap, presentation, std::move(dependencies)));
}

RealmPushReconciler::RealmPushReconciler(const asio::any_io_executor& executor, bool requiresBootstrap,
                                         RealmPushPresentation presentation, Dependencies dependencies)
    : Actor(executor),
      executor_(executor),
      clock_(&dependencies.monotonicClock),
      now_(std::move(dependencies.now)),
      load_(std::move(dependencies.load)),
      save_(std::move(dependencies.save)),
      tokenPresent_(std::move(dependencies.tokenPresent)),
      backgroundTime_(std::move(dependencies.backgroundTime)),
      machine_(Machine::State(requiresBootstrap, presentation), executor) {}

asio::awaitable<protocol::RealmPushStatus> RealmPushReconciler::status() {
    // Keeps the reconciler alive while this coroutine is suspended, since the lambda run on the
    // actor holds only a plain `this`. The other methods that open with this line need it for the
    // same reason.
    auto self = shared_from_this();
    co_return co_await isolated([this] { return machine_.state.status; });
}

// Hands a failure back as a value, so that each caller chooses: beginRemoval throws it, while an
// event returning from a task has nobody to tell and drops it.
asio::awaitable<std::exception_ptr> RealmPushReconciler::send(Event event) {
    auto self = shared_from_this();
    co_return co_await isolated([this, &event] { return sendNow(std::move(event)); });
}

// Must be called on the actor. It applies one event together with its immediate effects and
// returns the first failure among them, or null.
std::exception_ptr RealmPushReconciler::sendNow(Event event) {
    std::exception_ptr failure;
    // Held weakly because the machine belongs to the reconciler and keeps its tasks; a strong
    // pointer here would let a waiting task keep the reconciler alive.
    const Runner::Send sendBack = [weak = weak_from_this()](Event back) -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            co_await self->send(std::move(back));
        }
    };
    // `failure` is a local captured by reference, so this function may be called only while apply
    // is running.
    const Runner::EffectFunction mapCommand = [this, &failure](const Command& command) {
        return effect(command, failure);
    };
    machine_.apply(std::move(event), sendBack, mapCommand);
    return failure;
}

RealmPushReconciler::Runner::Effect RealmPushReconciler::effect(const Command& command, std::exception_ptr& failure) {
    const auto& value = command.value;
    if (const auto* persist = std::get_if<Command::PersistJournal>(&value)) {
        bool succeeded = true;
        try {
            save_(persist->key, persist->journal);
        } catch (...) {  // not dropped: the machine learns of it and the caller gets it back
            succeeded = false;
            if (!failure) {
                failure = std::current_exception();
            }
        }
        // The save has already run on the actor, so its outcome goes straight back as an event,
        // with the same key, journal and write value that the command carried.
        return Runner::Effect::send(
            Event::Persisted{persist->key, persist->journal, persist->write, succeeded, now_()});
    }
    // The value is a length of time, not a clock reading: 30 waits thirty seconds from the start
    // of the task. The second function supplies the event for a wait that fails.
    if (const auto* sleep = std::get_if<Command::SleepUntil>(&value)) {
        return Runner::Effect::run(
            Key::attempt,
            [clock = clock_, now = now_, id = sleep->id,
             seconds = sleep->seconds]() -> asio::awaitable<std::optional<Event>> {
                co_await clock->sleepFor(std::chrono::seconds(seconds));
                co_return Event(Event::Woke{id, true, now()});
            },
            [now = now_, id = sleep->id] { return Event(Event::Woke{id, false, now()}); });
    }
    if (const auto* status = std::get_if<Command::EmitStatus>(&value)) {
        emit(status->status);
        return Runner::Effect::none();
    }
    if (std::holds_alternative<Command::RemovalUnavailable>(value)) {
        // An earlier failure wins: if a save threw during the same event, the caller sees that
        // error and not the general one.
        if (!failure) {
            failure = std::make_exception_ptr(schema::RealmRequestError::unavailable());
        }
        return Runner::Effect::none();
    }
    // Upload must be the only kind left at this point. A new command kind without its own branch
    // above would make std::get throw.
    const auto& step = std::get<Command::Upload>(value).step.value;
    if (const auto* check = std::get_if<Machine::Upload::CheckToken>(&step)) {
        return Runner::Effect::run(
            Key::attempt,
            [tokenPresent = tokenPresent_, now = now_, id = check->id]() -> asio::awaitable<std::optional<Event>> {
                const bool present = co_await tokenPresent();
                co_return Event(Event::TokenChecked{id, present, now()});
            },
            // A check that fails answers no presence.
            [now = now_, id = check->id] { return Event(Event::TokenChecked{id, std::nullopt, now()}); });
    }
    if (const auto* acquireStep = std::get_if<Machine::Upload::Acquire>(&step)) {
        return acquire(acquireStep->attempt);
    }
    if (std::holds_alternative<Machine::Upload::Cancel>(step)) {
        // Waits, token checks and uploads all run under the same key, so one cancel reaches
        // whichever of them is active.
        return Runner::Effect::cancel(Key::attempt);
    }
    // Any step not matched above ends here, so a new kind of step needs its own branch before this
    // line.
    return Runner::Effect::finish(Key::attempt);
}

RealmPushReconciler::Runner::Effect RealmPushReconciler::acquire(const Machine::Attempt& attempt) {
    if (!upload_) {
        return Runner::Effect::none();
    }
    // The work enters the actor to report the start of the upload and to check
    // that the machine still wants it, then leaves it (holding the reconciler
    // only weakly) while the upload function runs.
    Work work = [weak = weak_from_this(), attempt, upload = upload_]() -> asio::awaitable<void> {
        std::optional<Seconds> issuedAt = attempt.issuedAt;
        {
            auto self = weak.lock();
            if (!self || !issuedAt) {
                co_return;
            }
            const bool cancelled = co_await async::isCancelled();
            if (cancelled) {
                co_return;
            }
            RealmPushReconciler* reconciler = self.get();
            // Reporting the start and reading the state happen in one turn on the actor, so no
            // other event can slip between them. If attempt 8 has replaced attempt 7, the ids
            // differ and the work for 7 stops before uploading.
            const bool proceed = co_await reconciler->isolated([reconciler, &attempt] {
                reconciler->sendNow(Event::BeganUpload{attempt.id});
                const auto& inFlight = reconciler->machine_.state.inFlight;
                return inFlight && inFlight->id == attempt.id &&
                       inFlight->phase == Machine::Attempt::Phase::uploading;
            });
            if (!proceed) {
                co_return;
            }
        }
        // The strong pointer ended with the block above, so a slow upload does not keep the
        // reconciler alive. Only captured copies are used from here on.
        PushSubscription subscription = attempt.target.subscription;
        co_await upload(std::move(subscription), *issuedAt);
    };
    return Runner::Effect::run(
        Key::attempt,
        [backgroundTime = backgroundTime_, now = now_, id = attempt.id,
         work = std::move(work)]() -> asio::awaitable<std::optional<Event>> {
            // The background time covers the whole work, including its turn on the actor. A
            // failure in either is reported as an upload that did not succeed.
            co_await backgroundTime(work);
            co_return Event(Event::Uploaded{id, true, now()});
        },
        [now = now_, id = attempt.id] { return Event(Event::Uploaded{id, false, now()}); });
}

void RealmPushReconciler::emit(protocol::RealmPushStatus status) {
    // Runs on the actor without suspending, so the table cannot change during the loop.
    for (const auto& [id, writer] : observers_) {
        writer.yield(status);
    }
}

asio::awaitable<void> RealmPushReconciler::connect(JournalKey key, std::int64_t version, Upload upload) {
    auto self = shared_from_this();
    std::exception_ptr loadFailure = co_await isolated([this, &key, version, &upload]() -> std::exception_ptr {
        // A version the machine does not accept is ignored without an error, and the journal is
        // not even read.
        if (!Machine::acceptsConnection(machine_.state, version)) {
            return nullptr;
        }
        std::optional<Journal> journal;
        try {
            journal = load_(key);
        } catch (...) {  // not dropped: the machine learns of it and the caller gets it back
            sendNow(Event::ConnectionFailed{});
            return std::current_exception();
        }
        // Installed before the event is sent, because applying Connected may ask for an upload at
        // once, and acquire does nothing without this function. After a failed load the previous
        // function stays in place.
        upload_ = std::move(upload);
        sendNow(Event::Connected{std::move(key), version, std::move(journal), now_()});
        return nullptr;
    });
    // Only a load failure is thrown to the caller. A save that fails while Connected is applied
    // reaches the machine as a Persisted event.
    if (loadFailure) {
        std::rethrow_exception(loadFailure);
    }
}

asio::awaitable<RealmPushReconciler::StatusStream> RealmPushReconciler::statusStream() {
    auto self = shared_from_this();
    co_return co_await isolated([this] {
        auto [stream, writer] = async::makeStream<protocol::RealmPushStatus>(async::StreamBuffering::unbounded());
        const ObserverID id = nextObserver_++;
        // Each stream begins with the current status. Queuing it and registering the writer in one
        // turn on the actor means that no change is missed or delivered ahead of it.
        writer.yield(machine_.state.status);
        observers_.emplace(id, std::move(writer));
        auto guard = std::make_shared<StatusStream::Guard>(executor_, weak_from_this(), id);
        return StatusStream(std::move(stream), id, std::move(guard));
    });
}

asio::awaitable<void> RealmPushReconciler::removeObserver(ObserverID id) {
    auto self = shared_from_this();
    // Erasing an id that is no longer present does nothing, so a repeated removal does no harm.
    co_await isolated([this, id] { observers_.erase(id); });
}

asio::awaitable<std::size_t> RealmPushReconciler::observerCount() {
    auto self = shared_from_this();
    co_return co_await isolated([this] { return observers_.size(); });
}

asio::awaitable<void> RealmPushReconciler::apnsToken(Bytes token, std::string environment) {
    auto self = shared_from_this();
    co_await isolated([this, &token, &environment] {
        // The returned failure is not passed on, here or in activityTokens and refresh; the
        // machine still learns of a failed save through Persisted.
        sendNow(Event::Apns{std::move(token), std::move(environment), now_()});
    });
}

asio::awaitable<void> RealmPushReconciler::activityTokens(std::optional<Bytes> start, std::optional<Bytes> update) {
    auto self = shared_from_this();
    co_await isolated([this, &start, &update] {
        sendNow(Event::Activity{std::move(start), std::move(update), now_()});
    });
}

asio::awaitable<void> RealmPushReconciler::beginRemoval(std::optional<std::string> environment,
                                                        std::optional<JournalKey> requiring) {
    Event event = Event::BeginRemoval{std::move(environment), std::move(requiring)};
    auto failure = co_await send(std::move(event));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> RealmPushReconciler::finishRemoval(bool deleted) {
    auto self = shared_from_this();
    // The time is read on the actor in the same turn that applies the event, which is why this
    // does not build the event first and go through send.
    auto failure = co_await isolated([this, deleted] { return sendNow(Event::FinishRemoval{deleted, now_()}); });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> RealmPushReconciler::refresh() {
    auto self = shared_from_this();
    co_await isolated([this] { sendNow(Event::Refresh{now_()}); });
}

asio::awaitable<void> RealmPushReconciler::shutdown(std::optional<std::int64_t> version) {
    auto self = shared_from_this();
    async::Task<void> running = co_await isolated([this, version] {
        async::Task<void> taken;
        // The handle is taken before the event is sent, because applying Shutdown may remove the
        // task from the table.
        if (auto found = machine_.tasks.find(Key::attempt); found != machine_.tasks.end()) {
            taken = found->second;
        }
        sendNow(Event::Shutdown{version});
        // From here an Acquire step does nothing until connect installs a new function.
        upload_ = nullptr;
        return taken;
    });
    if (running) {
        // The wait happens outside the actor, because the task may itself need a turn there to
        // finish.
        co_await running.finished();
    }
}

asio::awaitable<std::optional<RealmPushReconciler::RetirementSubscription>>
RealmPushReconciler::retirementSubscription(JournalKey key) {
    auto self = shared_from_this();
    co_return co_await isolated([this, &key]() -> std::optional<RetirementSubscription> {
        const auto& state = machine_.state;
        // The connected session's own journal belongs to the machine, so only other keys can be
        // retired here.
        if (state.session == key) {
            return std::nullopt;
        }
        const std::optional<Journal> journal = load_(key);
        if (!journal) {
            return std::nullopt;
        }
        Seconds next = 0;
        // The new issue time must be later than the saved one. With a saved 1000, a clock at 990
        // gives 1001 and a clock at 1005 gives 1005. An overflow or a value past the maximum
        // throws instead of wrapping.
        if (__builtin_add_overflow(journal->issuedAt, Seconds{1}, &next) || next > maximumPushIssueTime) {
            throw schema::RealmRequestError::unavailable();
        }
        return RetirementSubscription{PushSubscription::unregistration(journal->environment, state.presentation),
                                      std::max(now_(), next)};
    });
}

asio::awaitable<void> RealmPushReconciler::retirementFinished(JournalKey key, Seconds issuedAt, bool delivered) {
    auto self = shared_from_this();
    co_await isolated([this, &key, issuedAt, delivered] {
        // Checked again because the key may have become the connected session since the
        // subscription was handed out.
        if (machine_.state.session == key) {
            return;
        }
        const std::optional<Journal> journal = load_(key);
        // A late answer for an older issue time must not overwrite a newer journal: with 1001
        // saved, 1000 is ignored, while 1001 is written again. The last value stays true until a
        // delivery succeeds.
        if (journal && issuedAt >= journal->issuedAt) {
            save_(key, Journal{journal->environment, issuedAt, !delivered});
        }
    });
}

}  // namespace velthor::core::approval
