#pragma once
// Effects: what a reducer asks the store to do after it returns.
//
//   return Effect<Action>::run([client](Send<Action> send) -> asio::awaitable<void> {
//              auto snapshot = co_await client.snapshot();
//              send(SnapshotResponse{std::move(snapshot)});
//          }).cancellable(CancelID::snapshot);
//
// - none(): nothing. send(a): the store handles `a` right after the current
//   action, before any later one (several sends in the order given).
// - run(body): `body(send)` (or `body(send, dependencies)`, with the values that
//   were current when the reducer made the effect) runs as a task on the store's
//   strand, started after the reducer has returned, never inside send(). Its
//   Send may be called from any thread; the action is handled on the store's
//   strand. A failure of the body other than a cancellation is reported as an
//   issue.
// - merge(e...): all of them, in order. map(f): the same work, its actions
//   converted by `f` (how a child feature's effects reach its parent).
// - cancellable(id, cancelInFlight): the runs of this effect are cancelled by
//   cancel(id); with cancelInFlight, running effects under `id` are cancelled
//   before these start (a ticker started twice replaces itself).
// - cancel(id): cancels every running effect under `id` when the store reaches it.
// - A Send used after its effect has ended reports an issue; the action is dropped.
// - Once an effect is cancelled its Send drops every action, also one it sent
//   from another thread just before the cancel and still queued.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/store/dependencies.hpp"
#include "app/store/store_runtime.hpp"

namespace velthor::app::store {

template <class Action>
class Send {
public:
    using Sink = std::function<void(Action&&)>;

    Send(std::shared_ptr<detail::StoreRuntime> runtime, std::shared_ptr<detail::EffectRecord> record, Sink sink)
        : runtime_(std::move(runtime)), record_(std::move(record)), sink_(std::move(sink)) {}

    // Thread safe; see the header comment.
    void operator()(Action action) const {
        auto runtime = runtime_.lock();
        if (!runtime) {
            return;
        }
        runtime->deliver(record_, [sink = sink_, action = std::move(action)]() mutable { sink(std::move(action)); });
    }
    bool isCancelled() const { return record_->cancelled.load() || runtime_.expired(); }

    // A Send of another action type whose actions are converted by `embed`.
    template <class Child, class Embed>
    Send<Child> mapped(Embed embed) const {
        return Send<Child>(runtime_.lock(), record_,
                           [sink = sink_, embed = std::move(embed)](Child&& child) { sink(embed(std::move(child))); });
    }

private:
    template <class>
    friend class Send;
    Send(std::weak_ptr<detail::StoreRuntime> runtime, std::shared_ptr<detail::EffectRecord> record, Sink sink)
        : runtime_(std::move(runtime)), record_(std::move(record)), sink_(std::move(sink)) {}

    std::weak_ptr<detail::StoreRuntime> runtime_;
    std::shared_ptr<detail::EffectRecord> record_;
    Sink sink_;
};

template <class Action>
class Effect {
public:
    using Body = std::function<asio::awaitable<void>(Send<Action>)>;

    struct Item {
        enum class Kind { send, run, cancel };
        Kind kind = Kind::send;
        std::optional<Action> action;     // send
        Body body;                        // run
        std::vector<EffectID> ids;        // run: its identifiers; cancel: the one to cancel
    };

    Effect() = default;

    static Effect none() { return Effect(); }
    static Effect send(Action action) {
        Effect effect;
        effect.items_.push_back(Item{Item::Kind::send, std::move(action), {}, {}});
        return effect;
    }
    template <class F>
    static Effect run(F body) {
        Effect effect;
        if constexpr (std::is_invocable_v<F&, Send<Action>, const DependencyValues&>) {
            auto bound = [body = std::move(body), values = DependencyValues::current()](Send<Action> send) mutable {
                return body(std::move(send), values);
            };
            effect.items_.push_back(Item{Item::Kind::run, std::nullopt, Body(std::move(bound)), {}});
        } else {
            effect.items_.push_back(Item{Item::Kind::run, std::nullopt, Body(std::move(body)), {}});
        }
        return effect;
    }
    static Effect cancel(EffectID id) {
        Effect effect;
        effect.items_.push_back(Item{Item::Kind::cancel, std::nullopt, {}, {std::move(id)}});
        return effect;
    }
    static Effect merge(std::vector<Effect> effects) {
        Effect merged;
        for (auto& effect : effects) {
            for (auto& item : effect.items_) {
                merged.items_.push_back(std::move(item));
            }
        }
        return merged;
    }
    template <class... Effects>
        requires(std::is_same_v<std::decay_t<Effects>, Effect> && ...)
    static Effect merge(Effects&&... effects) {
        std::vector<Effect> all;
        all.reserve(sizeof...(Effects));
        (all.push_back(std::forward<Effects>(effects)), ...);
        return merge(std::move(all));
    }

    Effect cancellable(EffectID id, bool cancelInFlight = false) && {
        Effect result;
        if (cancelInFlight) {
            result.items_.push_back(Item{Item::Kind::cancel, std::nullopt, {}, {id}});
        }
        for (auto& item : items_) {
            if (item.kind == Item::Kind::run) {
                item.ids.push_back(id);
            }
            result.items_.push_back(std::move(item));
        }
        return result;
    }

    // The same work with its actions converted to `Parent` by `embed`.
    template <class Parent, class Embed>
    Effect<Parent> map(Embed embed) && {
        Effect<Parent> result;
        for (auto& item : items_) {
            typename Effect<Parent>::Item mapped;
            mapped.ids = std::move(item.ids);
            switch (item.kind) {
            case Item::Kind::send:
                mapped.kind = Effect<Parent>::Item::Kind::send;
                mapped.action.emplace(embed(std::move(*item.action)));
                break;
            case Item::Kind::cancel:
                mapped.kind = Effect<Parent>::Item::Kind::cancel;
                break;
            case Item::Kind::run:
                mapped.kind = Effect<Parent>::Item::Kind::run;
                mapped.body = [body = std::move(item.body), embed](Send<Parent> send) {
                    return body(send.template mapped<Action>(embed));
                };
                break;
            }
            result.items_.push_back(std::move(mapped));
        }
        return result;
    }

    bool isNone() const noexcept { return items_.empty(); }
    const std::vector<Item>& items() const noexcept { return items_; }
    std::vector<Item>& items() noexcept { return items_; }

private:
    template <class>
    friend class Effect;
    std::vector<Item> items_;
};

}  // namespace velthor::app::store
