#pragma once
// Dependencies: the clients through which features reach everything outside the
// store, resolved by key.
//
// A key is a type with a `Value`, a `name` and a `liveValue()`, optionally a
// `testValue()` and a `previewValue()`. A client (a struct of std::function
// endpoints) is usually its own key:
//
//   struct APNSEnvironmentClient {
//       using Value = APNSEnvironmentClient;
//       static constexpr std::string_view name = "apnsEnvironment";
//       std::function<APNSEnvironment()> current =
//           unimplemented<APNSEnvironment()>("APNSEnvironmentClient.current");
//       static APNSEnvironmentClient liveValue();
//       static APNSEnvironmentClient testValue();
//   };
//
// Rules:
// - `DependencyValues` maps keys to values. A key that was not set resolves to
//   its default for the container's context (live, test or preview): the test
//   value (a key without one reports the issue "Dependency '<name>' has no test
//   value" and gives its live value), the preview value (else the live value), or
//   the live value. A default is made once per container and shared by its copies,
//   so every feature that reads a key sees the same installed client.
// - Copies are cheap (shared values); `set` on a copy changes only that copy.
// - `DependencyValues::current()` is what a reducer reads: inside a store's
//   reducer the store's values with the overrides of enclosing scopes
//   (`withDependencies`), elsewhere the process's values, prepared once with
//   `prepareDependencies` before the first store is made.
// - An effect captures the current values when the reducer creates it, and a run
//   body that takes them as its second parameter receives that copy, however long
//   after it runs.
// - `Dependency<Key>` is the property a reducer declares; each read resolves the
//   key in the current values.
// - Thread safety: resolving defaults is thread safe; `set` is not (prepare a
//   container before it is shared).

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include "base/source_location.hpp"
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/store/issue_reporting.hpp"
#include "platform/async/clock.hpp"
#include "schema/uuid.hpp"

namespace velthor::app::store {

namespace asio = boost::asio;

enum class DependencyContext { live, test, preview };

template <class Key>
concept DependencyKey = requires {
    typename Key::Value;
    { Key::name } -> std::convertible_to<std::string_view>;
    { Key::liveValue() } -> std::convertible_to<typename Key::Value>;
};

namespace detail {
struct DependencyCache;
using ErasedValue = std::shared_ptr<const void>;
void reportMissingTestValue(std::string_view name);
}  // namespace detail

class DependencyValues {
public:
    explicit DependencyValues(DependencyContext context = DependencyContext::live);

    DependencyContext context() const noexcept { return context_; }

    template <DependencyKey Key>
    const typename Key::Value& get() const {
        using Value = typename Key::Value;
        if (const void* found = find(typeid(Key))) {
            return *static_cast<const Value*>(found);
        }
        return *static_cast<const Value*>(resolveDefault(typeid(Key), &makeDefault<Key>));
    }

    template <DependencyKey Key>
    void set(typename Key::Value value) {
        using Value = typename Key::Value;
        overrides_[typeid(Key)] = std::make_shared<const Value>(std::move(value));
    }

    // See the header comment.
    static const DependencyValues& current();

private:
    using Factory = detail::ErasedValue (*)(DependencyContext);

    template <class Key>
    static detail::ErasedValue makeDefault(DependencyContext context) {
        using Value = typename Key::Value;
        switch (context) {
        case DependencyContext::test:
            if constexpr (requires { Key::testValue(); }) {
                return std::make_shared<const Value>(Key::testValue());
            } else {
                detail::reportMissingTestValue(Key::name);
                return std::make_shared<const Value>(Key::liveValue());
            }
        case DependencyContext::preview:
            if constexpr (requires { Key::previewValue(); }) {
                return std::make_shared<const Value>(Key::previewValue());
            } else {
                return std::make_shared<const Value>(Key::liveValue());
            }
        case DependencyContext::live:
            break;
        }
        return std::make_shared<const Value>(Key::liveValue());
    }

    const void* find(std::type_index key) const;
    const void* resolveDefault(std::type_index key, Factory make) const;

    DependencyContext context_;
    std::map<std::type_index, detail::ErasedValue> overrides_;
    std::shared_ptr<detail::DependencyCache> cache_;
};

// Prepares the process's values (once; a second call reports an issue and
// changes nothing).
void prepareDependencies(const std::function<void(DependencyValues&)>& prepare);

// Makes `values` the current values of this thread for its lifetime (the store
// does this around its reducer).
class DependencyScope {
public:
    explicit DependencyScope(const DependencyValues& values) noexcept;
    ~DependencyScope();
    DependencyScope(const DependencyScope&) = delete;
    DependencyScope& operator=(const DependencyScope&) = delete;

private:
    const DependencyValues* previous_;
};

// Runs `operation` with the current values changed by `change`.
template <class Change, class Operation>
decltype(auto) withDependencies(Change&& change, Operation&& operation) {
    DependencyValues changed = DependencyValues::current();
    change(changed);
    DependencyScope scope(changed);
    return std::forward<Operation>(operation)();
}

// The property through which a reducer reads a dependency.
template <DependencyKey Key>
struct Dependency {
    const typename Key::Value& operator*() const { return DependencyValues::current().get<Key>(); }
    const typename Key::Value* operator->() const { return &**this; }
};

// ---- Endpoints that were never implemented --------------------------------

// The failure of an unimplemented endpoint; `endpoint()` is its name without the
// client ("current" for "APNSEnvironmentClient.current").
class UnimplementedEndpoint : public std::logic_error {
public:
    explicit UnimplementedEndpoint(const std::string& qualifiedName);
    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    std::string endpoint_;
};

namespace detail {

void reportUnimplemented(const std::string& qualifiedName, const base::SourceLocation& location);
[[noreturn]] void throwUnimplemented(const std::string& qualifiedName);

template <class R>
struct EndpointResult {
    using type = R;
};
template <class T, class E>
struct EndpointResult<asio::awaitable<T, E>> {
    using type = T;
};

template <class T>
asio::awaitable<T> readyValue(T value) {
    co_return value;
}

template <class Signature>
struct Unimplemented;

template <class R, class... Args>
struct Unimplemented<R(Args...)> {
    static std::function<R(Args...)> failing(std::string name, base::SourceLocation location) {
        return [name = std::move(name), location](Args...) -> R {
            reportUnimplemented(name, location);
            throwUnimplemented(name);
        };
    }
    template <class Fallback>
    static std::function<R(Args...)> returning(std::string name, Fallback fallback, base::SourceLocation location) {
        return [name = std::move(name), fallback = std::move(fallback), location](Args...) -> R {
            reportUnimplemented(name, location);
            if constexpr (std::is_same_v<R, typename EndpointResult<R>::type>) {
                return fallback;
            } else {
                return readyValue<typename EndpointResult<R>::type>(fallback);
            }
        };
    }
};

}  // namespace detail

// An endpoint that reports "Unimplemented: '<name>'" (with the place it was made)
// on every call and then fails with UnimplementedEndpoint. `name` is
// "<Client>.<endpoint>". For an asynchronous endpoint the call itself fails.
template <class Signature>
std::function<Signature> unimplemented(std::string name,
                                       base::SourceLocation location = base::SourceLocation::current()) {
    return detail::Unimplemented<Signature>::failing(std::move(name), location);
}

// The same, answering `fallback` (the awaited value, for asynchronous endpoints)
// after the report instead of failing.
template <class Signature, class Fallback>
std::function<Signature> unimplemented(std::string name, Fallback fallback,
                                       base::SourceLocation location = base::SourceLocation::current()) {
    return detail::Unimplemented<Signature>::returning(std::move(name), std::move(fallback), location);
}

// ---- Keys that come with the facility -------------------------------------

// The continuous clock: counts while the machine sleeps (CLOCK_BOOTTIME live).
// Its test value reports every use as unimplemented; test stores install their
// loop's ManualClock.
struct ContinuousClockKey {
    using Value = std::shared_ptr<platform::async::Clock>;
    static constexpr std::string_view name = "continuousClock";
    static Value liveValue();
    static Value testValue();
};

// The current date (wall time since 1970).
struct DateGenerator {
    using Value = DateGenerator;
    using TimePoint = platform::async::Clock::TimePoint;
    static constexpr std::string_view name = "date";

    std::function<TimePoint()> now;

    TimePoint operator()() const { return now(); }
    // Whole seconds since 1970, truncated toward zero.
    std::int64_t nowSeconds() const;

    static DateGenerator constant(TimePoint time);
    // `start`, then `start + step`, ... (thread safe).
    static DateGenerator counting(TimePoint start, platform::async::Clock::Duration step = std::chrono::seconds(1));
    static DateGenerator liveValue();
    static DateGenerator testValue();
};

// Fresh UUIDs.
struct UuidGenerator {
    using Value = UuidGenerator;
    static constexpr std::string_view name = "uuid";

    std::function<schema::Uuid()> next;

    schema::Uuid operator()() const { return next(); }

    // 00000000-0000-0000-0000-000000000000, then ...0001, ...0002 (thread safe).
    static UuidGenerator incrementing();
    static UuidGenerator liveValue();
    static UuidGenerator testValue();
};

}  // namespace velthor::app::store
