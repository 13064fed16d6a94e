#pragma once
// The actor that keeps this device's push registration at the realm's broker in
// step with what the device knows. It owns the PushRegistrationMachine inside a
// activity::CoreMachineRunner, feeds it events from the runtime's calls and from the tasks
// it starts, carries out its commands through the closures of its
// Dependencies, and publishes the registration status to any number of
// observers. The realm runtime builds one for the life of the core process.
//
//   auto reconciler = RealmPushReconciler::make(executor, false, RealmPushPresentation::sound,
//                                               {.monotonicClock = continuousClock, .now = now, .load = load,
//                                                .save = save, .tokenPresent = tokenPresent,
//                                                .backgroundTime = backgroundTime});
//   co_await reconciler->connect(key, version, upload);
//   co_await reconciler->apnsToken(token, "production");
//   auto statuses = co_await reconciler->statusStream();
//   while (auto status = co_await statuses.next()) ...
//
// Tasks started for the machine's attempt hold the reconciler weakly: once it
// is released their events are dropped.
//
// Time follows the core's convention (service_dependencies.hpp): the machine's
// pauses sleep on `monotonicClock` (which must outlive the attempt tasks), and
// `now` gives the protocol seconds of its events and journals.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "activity/core_machine_runner.hpp"
#include "core/approval/push_registration.hpp"
#include "core/approval/push_registration_machine.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/stream.hpp"

namespace velthor::core::approval {

class RealmPushReconciler : public platform::async::Actor,
                            public std::enable_shared_from_this<RealmPushReconciler> {
public:
    using PushSubscription = core::approval::PushSubscription;
    using JournalKey = core::approval::JournalKey;
    using Journal = core::approval::Journal;
    using Event = PushRegistrationMachine::Event;
    using Seconds = std::int64_t;

    // The runner tracks at most one task: the one serving the current attempt.
    enum class Key { attempt };

    // Current time, whole seconds since 1970.
    using Now = std::function<Seconds()>;
    // The journal stored for a key, none when nothing is stored; throws.
    using Load = std::function<std::optional<Journal>(const JournalKey&)>;
    // Stores the journal for the key; throws.
    using Save = std::function<void(const JournalKey&, const Journal&)>;
    // Whether the service-account token is present; throws.
    using TokenPresent = std::function<asio::awaitable<bool>()>;
    using Work = std::function<asio::awaitable<void>()>;
    // Runs the work while holding whatever background time the platform grants;
    // returns or fails as the work does.
    using BackgroundTime = std::function<asio::awaitable<void>(Work)>;
    // Sends one subscription with its issue time to the broker; throws when the
    // broker does not take it.
    using Upload = std::function<asio::awaitable<void>(PushSubscription, Seconds)>;

    using ObserverID = std::uint64_t;

    // A stream of statuses: the current one first, then every status the machine
    // emits, in order. When the last copy is dropped the reconciler forgets the
    // observer shortly after.
    class StatusStream {
    public:
        asio::awaitable<std::optional<protocol::RealmPushStatus>> next() const { return stream_.next(); }
        ObserverID id() const noexcept { return id_; }

    private:
        friend class RealmPushReconciler;
        struct Guard;
        StatusStream(platform::async::AsyncStream<protocol::RealmPushStatus> stream, ObserverID id,
                     std::shared_ptr<Guard> guard)
            : stream_(std::move(stream)), id_(id), guard_(std::move(guard)) {}
        platform::async::AsyncStream<protocol::RealmPushStatus> stream_;
        ObserverID id_;
        std::shared_ptr<Guard> guard_;
    };

    // The unregistration a retirement sends, with its issue time.
    struct RetirementSubscription {
        PushSubscription subscription;
        Seconds issuedAt = 0;
        bool operator==(const RetirementSubscription&) const = default;
    };

    // Everything the reconciler works with; all members are required.
    struct Dependencies {
        platform::async::Clock& monotonicClock;
        Now now;
        Load load;
        Save save;
        TokenPresent tokenPresent;
        BackgroundTime backgroundTime;
    };

    // `executor` is the shared executor: the actor makes its strand on it and the
    // attempt tasks run beside it. Throws std::invalid_argument naming the first
    // empty member of `dependencies`.
    static std::shared_ptr<RealmPushReconciler> make(const asio::any_io_executor& executor, bool requiresBootstrap,
                                                     RealmPushPresentation presentation, Dependencies dependencies);

    RealmPushReconciler(const RealmPushReconciler&) = delete;
    RealmPushReconciler& operator=(const RealmPushReconciler&) = delete;

    asio::awaitable<protocol::RealmPushStatus> status();

    // Connects a realm session when the machine has none and the version is not
    // older than its session version: loads the key's journal (a failure sends
    // connectionFailed and is rethrown), installs `upload` and sends connected.
    // Otherwise does nothing at all.
    asio::awaitable<void> connect(JournalKey key, std::int64_t version, Upload upload);

    asio::awaitable<StatusStream> statusStream();
    asio::awaitable<void> removeObserver(ObserverID id);
    // How many status streams are being written.
    asio::awaitable<std::size_t> observerCount();

    asio::awaitable<void> apnsToken(Bytes token, std::string environment);
    asio::awaitable<void> activityTokens(std::optional<Bytes> start, std::optional<Bytes> update);
    // Throw the save failure of the send, or RealmRequestError::unavailable when
    // the machine refuses the removal.
    asio::awaitable<void> beginRemoval(std::optional<std::string> environment, std::optional<JournalKey> requiring);
    asio::awaitable<void> finishRemoval(bool deleted);
    asio::awaitable<void> refresh();
    // Sends shutdown, removes the upload function and waits for the attempt task
    // that ran when it was called.
    asio::awaitable<void> shutdown(std::optional<std::int64_t> version);

    // Applies one event; answers the failure recorded while carrying out its
    // commands (null when none).
    asio::awaitable<std::exception_ptr> send(Event event);

    // For a key that is not the current session's: the unregistration for its
    // stored journal, issued at max(now, journal.issuedAt + 1); none without a
    // journal or for the current session's key. Load failures are rethrown; a
    // journal at the top of the time range (no later issue time) throws
    // RealmRequestError::unavailable.
    asio::awaitable<std::optional<RetirementSubscription>> retirementSubscription(JournalKey key);
    // For a key that is not the current session's and whose stored journal is not
    // newer than `issuedAt`: stores {its environment, issuedAt, !delivered}.
    asio::awaitable<void> retirementFinished(JournalKey key, Seconds issuedAt, bool delivered);

private:
    using Runner = activity::CoreMachineRunner<PushRegistrationMachine, Key>;
    using Command = PushRegistrationMachine::Command;

    RealmPushReconciler(const asio::any_io_executor& executor, bool requiresBootstrap,
                        RealmPushPresentation presentation, Dependencies dependencies);

    // On the actor.
    std::exception_ptr sendNow(Event event);
    Runner::Effect effect(const Command& command, std::exception_ptr& failure);
    Runner::Effect acquire(const PushRegistrationMachine::Attempt& attempt);
    void emit(protocol::RealmPushStatus status);

    asio::any_io_executor executor_;
    platform::async::Clock* clock_;
    Now now_;
    Load load_;
    Save save_;
    TokenPresent tokenPresent_;
    BackgroundTime backgroundTime_;
    Upload upload_;
    Runner machine_;
    std::map<ObserverID, platform::async::StreamWriter<protocol::RealmPushStatus>> observers_;
    ObserverID nextObserver_ = 1;
};

}  // namespace velthor::core::approval
