#pragma once
// Stores: hold one feature state, run its reducer for every action and its
// effects on the async runtime.
//
//   Store<State, Action> store(executor, State{}, reducer);
//   StoreTask task = store.send(Action{Activated{}});   // reducer ran already
//   co_await task.finish();                              // its effects ended
//   auto watch = store.observe([](const State& s) { return s.isReady(); },
//                              [](bool ready) { ... });  // told on changes only
//
// - A reducer is `Effect<Action>(State&, const Action&)`; it changes the state
//   in place and returns effects. It runs with the store's dependencies current.
// - send() runs the reducer at once, synchronously; a state read right after it
//   shows the change. Actions sent while the store is handling one (by an
//   Effect::send, an observer or an effect delivering on the store's strand) are
//   queued and handled in FIFO order before send() returns. send() must be
//   called on the store's thread (the thread that runs its executor); effects
//   call their Send from anywhere.
// - send() answers a StoreTask over the run effects started by that action and
//   by the actions it queued; it is empty when none started.
// - Observation: observe(selector, onChange) reads selector(state) now and after
//   every action; onChange runs with the new value only when it differs from the
//   last one (an equal write tells nobody). Callbacks run on the store's thread
//   and may send actions (queued) or end observations.
// - scope(get, embed) gives a view of a child state whose sends are embedded
//   into the parent's actions; it shares the parent's effects and observers.
// - Destroying the store cancels its running effects; their sends are dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/store/dependencies.hpp"
#include "app/store/effect.hpp"
#include "app/store/store_runtime.hpp"

namespace velthor::app::store {

template <class State, class Action>
using Reducer = std::function<Effect<Action>(State&, const Action&)>;

namespace detail {

// Builds the check that the runtime calls after every action.
template <class State, class Selector, class OnChange>
std::function<void()> observerCheck(std::function<const State&()> state, Selector selector, OnChange onChange) {
    using Value = std::decay_t<std::invoke_result_t<Selector&, const State&>>;
    auto last = std::make_shared<Value>(selector(state()));
    return [state = std::move(state), selector = std::move(selector), onChange = std::move(onChange), last] {
        Value now = selector(state());
        if (now == *last) {
            return;
        }
        *last = now;
        onChange(*last);
    };
}

}  // namespace detail

// What stores and scoped stores have in common: read, send, observe, wait.
template <class State, class Action>
class StoreView {
public:
    const State& state() const { return state_(); }
    StoreTask send(Action action) const { return send_(std::move(action)); }

    template <class Selector, class OnChange>
    [[nodiscard]] Subscription observe(Selector selector, OnChange onChange) const {
        const auto id = runtime_->addObserver(detail::observerCheck<State>(state_, std::move(selector), std::move(onChange)));
        return Subscription(runtime_, id);
    }

    // Waits (without blocking the store's thread) until `predicate(state)` holds.
    template <class Predicate>
    asio::awaitable<void> waitUntil(Predicate predicate) const {
        auto satisfied = [state = state_, predicate = std::move(predicate)] { return predicate(state()); };
        return runtime_->waitUntil(std::move(satisfied));
    }

    // A view of a child state; `get` reads it from this state, `embed` turns a
    // child action into an action of this store.
    template <class Child, class ChildAction, class Get, class Embed>
    StoreView<Child, ChildAction> scope(Get get, Embed embed) const {
        return StoreView<Child, ChildAction>(
            runtime_, [state = state_, get = std::move(get)]() -> const Child& { return get(state()); },
            [send = send_, embed = std::move(embed)](ChildAction action) { return send(embed(std::move(action))); });
    }

    const asio::any_io_executor& executor() const noexcept { return runtime_->executor(); }
    std::size_t runningEffects() const { return runtime_->runningCount(); }

    StoreView(std::shared_ptr<detail::StoreRuntime> runtime, std::function<const State&()> state,
              std::function<StoreTask(Action)> send)
        : runtime_(std::move(runtime)), state_(std::move(state)), send_(std::move(send)) {}

protected:
    std::shared_ptr<detail::StoreRuntime> runtime_;
    std::function<const State&()> state_;
    std::function<StoreTask(Action)> send_;
};

template <class State, class Action>
using ScopedStore = StoreView<State, Action>;

namespace detail {

template <class State, class Action>
class StoreCore {
public:
    StoreCore(std::shared_ptr<StoreRuntime> runtime, State initial, Reducer<State, Action> reducer,
              DependencyValues dependencies)
        : runtime_(std::move(runtime)),
          state_(std::move(initial)),
          reducer_(std::move(reducer)),
          dependencies_(std::move(dependencies)) {}

    const State& state() const noexcept { return state_; }
    const DependencyValues& dependencies() const noexcept { return dependencies_; }

    StoreTask send(Action action) {
        queue_.push_back(std::move(action));
        if (handling_) {
            return {};
        }
        handling_ = true;
        struct Reset {
            StoreCore* core;
            ~Reset() {
                core->handling_ = false;
                core->queue_.clear();
            }
        } reset{this};
        std::vector<std::shared_ptr<EffectRecord>> started;
        while (!queue_.empty()) {
            Action next = std::move(queue_.front());
            queue_.pop_front();
            Effect<Action> effect;
            {
                DependencyScope scope(dependencies_);
                effect = reducer_(state_, next);
            }
            start(std::move(effect), started);
            runtime_->notifyObservers();
        }
        return StoreTask(std::move(started));
    }

private:
    void start(Effect<Action> effect, std::vector<std::shared_ptr<EffectRecord>>& started) {
        using Kind = typename Effect<Action>::Item::Kind;
        for (auto& item : effect.items()) {
            switch (item.kind) {
            case Kind::send:
                queue_.push_back(std::move(*item.action));
                break;
            case Kind::cancel:
                runtime_->cancel(item.ids.front());
                break;
            case Kind::run: {
                auto launch = [weak = weakSelf, body = std::move(item.body),
                               runtime = std::weak_ptr<StoreRuntime>(runtime_)](
                                  const std::shared_ptr<EffectRecord>& record) {
                    auto sink = [weak](Action&& action) {
                        if (auto core = weak.lock()) {
                            core->send(std::move(action));
                        }
                    };
                    return body(Send<Action>(runtime.lock(), record, std::move(sink)));
                };
                started.push_back(runtime_->launch(std::move(item.ids), std::move(launch)));
                break;
            }
            }
        }
    }

public:
    std::weak_ptr<StoreCore> weakSelf;

private:
    std::shared_ptr<StoreRuntime> runtime_;
    State state_;
    Reducer<State, Action> reducer_;
    DependencyValues dependencies_;
    std::deque<Action> queue_;
    bool handling_ = false;
};

}  // namespace detail

template <class State, class Action>
class Store : public StoreView<State, Action> {
public:
    // `executor` runs on one thread (see store_runtime.hpp). Without values the
    // store uses the process's dependencies.
    Store(const asio::any_io_executor& executor, State initial, Reducer<State, Action> reducer,
          DependencyValues dependencies = DependencyValues::current())
        : Store(std::make_shared<detail::StoreRuntime>(executor), std::move(initial), std::move(reducer),
                std::move(dependencies)) {}

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { this->runtime_->cancelAll(); }

    const DependencyValues& dependencies() const noexcept { return core_->dependencies(); }

private:
    Store(std::shared_ptr<detail::StoreRuntime> runtime, State initial, Reducer<State, Action> reducer,
          DependencyValues dependencies)
        : Store(runtime, std::make_shared<detail::StoreCore<State, Action>>(runtime, std::move(initial),
                                                                             std::move(reducer),
                                                                             std::move(dependencies))) {}
    Store(std::shared_ptr<detail::StoreRuntime> runtime, std::shared_ptr<detail::StoreCore<State, Action>> core)
        : StoreView<State, Action>(
              std::move(runtime), [core]() -> const State& { return core->state(); },
              [core](Action action) { return core->send(std::move(action)); }),
          core_(std::move(core)) {
        core_->weakSelf = core_;
    }

    std::shared_ptr<detail::StoreCore<State, Action>> core_;
};

}  // namespace velthor::app::store
