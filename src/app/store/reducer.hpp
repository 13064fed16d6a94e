#pragma once
// Composing reducers over std::variant actions.
//
//   using Action = std::variant<BindingAction<State>, ApproverCase, Activated, ...>;
//   struct ApproverCase { ApproverFeature::Action action; bool operator==(...) const = default; };
//
//   Reducer<State, Action> body = combine<State, Action>(
//       bindingReducer<State, Action>(),
//       scope<Action>(&State::approver, CaseOf<ApproverCase, &ApproverCase::action>{}, approverReducer),
//       rootHandler);
//
// - combine: every reducer sees every action on the same state, in order; a later
//   one sees what earlier ones changed; the effects are merged in that order.
// - scope: a child reducer runs on one member of the state for the actions of one
//   case; its effects are mapped back into that case.
// - CaseOf<Alt>: the alternative Alt itself is the child action; CaseOf<Alt,
//   &Alt::member>: Alt wraps the child action in its one member. A case path can
//   take a child action out of an action (extract) and put one in (embed).
// - BindingAction<State>::set<&State::field>(value) sets one field of the state;
//   bindingReducer applies it. Two binding actions are equal when they name the
//   same field with equal values.
// - overridingDependencies(reducer, change): the reducer (and the effects it
//   makes) sees the current dependencies changed by `change`.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/store/dependencies.hpp"
#include "app/store/effect.hpp"
#include "app/store/store.hpp"

namespace velthor::app::store {

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using type = T;
};
}  // namespace detail

template <class Alternative, auto Member = nullptr>
struct CaseOf {
    static constexpr bool wraps = !std::is_same_v<decltype(Member), std::nullptr_t>;
    using Child = typename std::conditional_t<wraps, detail::MemberOf<decltype(Member)>,
                                              std::type_identity<Alternative>>::type;

    template <class Parent>
    static const Child* extract(const Parent& action) {
        const auto* alternative = std::get_if<Alternative>(&action);
        if constexpr (wraps) {
            return alternative == nullptr ? nullptr : &(alternative->*Member);
        } else {
            return alternative;
        }
    }
    template <class Parent>
    static Parent embed(Child child) {
        if constexpr (wraps) {
            return Parent(std::in_place_type<Alternative>, Alternative{std::move(child)});
        } else {
            return Parent(std::in_place_type<Alternative>, std::move(child));
        }
    }
};

template <class State, class Action, class... Reducers>
Reducer<State, Action> combine(Reducers... reducers) {
    std::vector<Reducer<State, Action>> all{Reducer<State, Action>(std::move(reducers))...};
    return [all = std::move(all)](State& state, const Action& action) {
        std::vector<Effect<Action>> effects;
        effects.reserve(all.size());
        for (const auto& reducer : all) {
            effects.push_back(reducer(state, action));
        }
        return Effect<Action>::merge(std::move(effects));
    };
}

template <class Action, class State, class ChildState, class Case, class ChildReducer>
Reducer<State, Action> scope(ChildState State::*member, Case, ChildReducer child) {
    using ChildAction = typename Case::Child;
    Reducer<ChildState, ChildAction> erased(std::move(child));
    return [member, erased = std::move(erased)](State& state, const Action& action) -> Effect<Action> {
        const ChildAction* childAction = Case::template extract<Action>(action);
        if (childAction == nullptr) {
            return Effect<Action>::none();
        }
        return erased(state.*member, *childAction)
            .template map<Action>([](ChildAction&& a) { return Case::template embed<Action>(std::move(a)); });
    };
}

template <class State, class Action, class Change>
Reducer<State, Action> overridingDependencies(Reducer<State, Action> reducer, Change change) {
    return [reducer = std::move(reducer), change = std::move(change)](State& state, const Action& action) {
        return withDependencies(change, [&] { return reducer(state, action); });
    };
}

namespace detail {
template <auto Member>
inline constexpr char bindingKey = 0;
}  // namespace detail

template <class State>
class BindingAction {
public:
    template <auto Member, class Value>
    static BindingAction set(Value value) {
        using Field = typename detail::MemberOf<decltype(Member)>::type;
        BindingAction action;
        action.key_ = &detail::bindingKey<Member>;
        action.value_ = std::make_shared<const Field>(std::move(value));
        action.equal_ = [](const void* a, const void* b) {
            return *static_cast<const Field*>(a) == *static_cast<const Field*>(b);
        };
        action.apply_ = [](State& state, const void* value) { state.*Member = *static_cast<const Field*>(value); };
        return action;
    }

    void apply(State& state) const { apply_(state, value_.get()); }
    template <auto Member>
    bool sets() const noexcept {
        return key_ == &detail::bindingKey<Member>;
    }

    friend bool operator==(const BindingAction& a, const BindingAction& b) {
        return a.key_ == b.key_ && a.equal_(a.value_.get(), b.value_.get());
    }

private:
    BindingAction() = default;
    const void* key_ = nullptr;
    std::shared_ptr<const void> value_;
    bool (*equal_)(const void*, const void*) = nullptr;
    void (*apply_)(State&, const void*) = nullptr;
};

// Applies the BindingAction<State> alternative of Action; nothing else.
template <class State, class Action>
Reducer<State, Action> bindingReducer() {
    return [](State& state, const Action& action) {
        if (const auto* binding = std::get_if<BindingAction<State>>(&action)) {
            binding->apply(state);
        }
        return Effect<Action>::none();
    };
}

}  // namespace velthor::app::store
