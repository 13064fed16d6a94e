#pragma once
// The part of a store that does not depend on its state and action types: the
// running effects with their cancellation identifiers, the delivery of actions
// that effects send, the observers, and the StoreTask handed back by send().
// Kept out of the templates so that it is compiled once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/task.hpp"

namespace velthor::app::store {

namespace asio = boost::asio;

// The identifier of cancellable effects: a value of an enumeration, an integer
// or a text. Identifiers of different enumerations never match.
class EffectID {
public:
    template <class E>
        requires std::is_enum_v<E>
    EffectID(E value)  // NOLINT(google-explicit-constructor): ids are written as enum cases
        : type_(typeid(E)), value_(static_cast<std::int64_t>(value)) {}
    EffectID(std::int64_t value) : type_(typeid(std::int64_t)), value_(value) {}  // NOLINT
    EffectID(std::string value) : type_(typeid(std::string)), value_(std::move(value)) {}  // NOLINT
    EffectID(const char* value) : EffectID(std::string(value)) {}  // NOLINT

    friend bool operator==(const EffectID&, const EffectID&) = default;

private:
    std::type_index type_;
    std::variant<std::int64_t, std::string> value_;
};

namespace detail {

// One started run effect.
struct EffectRecord {
    std::vector<EffectID> ids;
    // Set before the task is cancelled: from then on its sends are dropped.
    std::atomic<bool> cancelled{false};
    // Set once the task has ended: a send then is a mistake (reported, dropped).
    std::atomic<bool> ended{false};
    platform::async::Task<void> task;

    void cancel() {
        cancelled.store(true);
        task.cancel();
    }
};

class StoreRuntime : public std::enable_shared_from_this<StoreRuntime> {
public:
    // `executor` must run on one thread (the GUI thread, a test loop); the store
    // and its effects run on one strand of it.
    explicit StoreRuntime(const asio::any_io_executor& executor);
    StoreRuntime(const StoreRuntime&) = delete;
    StoreRuntime& operator=(const StoreRuntime&) = delete;
    ~StoreRuntime();

    const asio::any_io_executor& executor() const noexcept { return strand_; }

    // Starts `body` as an effect under `ids` (it begins later, from the strand's
    // queue). `body` receives the record, for the effect's Send.
    std::shared_ptr<EffectRecord> launch(
        std::vector<EffectID> ids, std::function<asio::awaitable<void>(const std::shared_ptr<EffectRecord>&)> body);
    void cancel(const EffectID& id);
    void cancelAll();
    std::size_t runningCount() const;

    // Applies an action that an effect sent: dropped when the effect is cancelled
    // (now, or by the time a queued delivery runs), reported and dropped when it
    // has ended; at once on the strand, else queued on it.
    void deliver(const std::shared_ptr<EffectRecord>& record, std::function<void()> apply);

    std::uint64_t addObserver(std::function<void()> check);
    void removeObserver(std::uint64_t id);
    void notifyObservers();

    // Waits until `satisfied()` holds, checked now and after every action.
    asio::awaitable<void> waitUntil(std::function<bool()> satisfied);

private:
    void finished(const EffectRecord* record);

    asio::any_io_executor strand_;
    mutable std::mutex mutex_;
    std::map<const EffectRecord*, std::shared_ptr<EffectRecord>> running_;
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers_;
};

}  // namespace detail

// The effects that one send() started (those of the action and of the actions
// its effects sent at once). Empty when none started.
class StoreTask {
public:
    StoreTask() = default;
    explicit StoreTask(std::vector<std::shared_ptr<detail::EffectRecord>> effects) : effects_(std::move(effects)) {}

    explicit operator bool() const noexcept { return !effects_.empty(); }
    // Waits until every effect has finished. When the waiting task is cancelled,
    // the effects are cancelled and the wait fails with TaskCancelled.
    asio::awaitable<void> finish() const;
    // Cancels the effects (thread safe); actions they send from now on are dropped.
    void cancel() const;
    bool isFinished() const;

private:
    std::vector<std::shared_ptr<detail::EffectRecord>> effects_;
};

// Ends an observation when destroyed.
class Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::StoreRuntime> runtime, std::uint64_t id) : runtime_(std::move(runtime)), id_(id) {}
    Subscription(Subscription&& other) noexcept : runtime_(std::move(other.runtime_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            runtime_ = std::move(other.runtime_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto runtime = runtime_.lock(); runtime && id_ != 0) {
            runtime->removeObserver(id_);
        }
        id_ = 0;
    }

private:
    std::weak_ptr<detail::StoreRuntime> runtime_;
    std::uint64_t id_ = 0;
};

}  // namespace velthor::app::store
