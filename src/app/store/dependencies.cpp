/*
 * Resolves a dependency key to a stored value and keeps the values that are current. A lookup
 * tries the container's own overrides first, then the cache of defaults that its copies share,
 * where a missing default is made and stored. The current container is the one installed by the
 * innermost scope on the calling thread, or the process-wide one when there is none. The remaining
 * code builds the live, fixed, counting and unimplemented clocks, dates and UUIDs that these
 * lookups hand out.
 */
#include "app/store/dependencies.hpp"

#include <array>
#include <cstdint>
#include <mutex>

namespace velthor::app::store {

namespace detail {

// The mutex guards `defaults`. Entries are never erased or replaced, so a pointer handed out stays
// valid after unlocking, as long as some container holds the cache.
struct DependencyCache {
    std::mutex mutex;
    std::map<std::type_index, ErasedValue> defaults;
};

void reportMissingTestValue(std::string_view name) {
    reportIssue("Dependency '" + std::string(name) + "' has no test value");
}

void reportUnimplemented(const std::string& qualifiedName, const base::SourceLocation& location) {
    reportIssue("Unimplemented: '" + qualifiedName + "'", location);
}

void throwUnimplemented(const std::string& qualifiedName) {
    throw UnimplementedEndpoint(qualifiedName);
}

}  // namespace detail

namespace {

// Not owned; null means that no scope is open on this thread. A scope opened on one thread has no
// effect on another.
thread_local const DependencyValues* currentValues = nullptr;

struct ProcessValues {
    std::mutex mutex;
    bool prepared = false;
    DependencyValues values;
};

ProcessValues& processValues() {
    static ProcessValues shared;
    return shared;
}

// An endpoint name's last component.
std::string endpointOf(const std::string& qualifiedName) {
    const auto dot = qualifiedName.rfind('.');
    return dot == std::string::npos ? qualifiedName : qualifiedName.substr(dot + 1);
}

class UnimplementedClock final : public platform::async::Clock {
public:
    TimePoint now() const override {
        detail::reportUnimplemented("continuousClock.now", base::SourceLocation::current());
        return TimePoint{};
    }
    asio::awaitable<void> sleepUntil(TimePoint) override {
        detail::reportUnimplemented("continuousClock.sleep", base::SourceLocation::current());
        // This function is no coroutine, so the exception leaves the call itself, before there is
        // anything to await.
        detail::throwUnimplemented("continuousClock.sleep");
    }
};

}  // namespace

DependencyValues::DependencyValues(DependencyContext context)
    : context_(context), cache_(std::make_shared<detail::DependencyCache>()) {}

const void* DependencyValues::find(std::type_index key) const {
    auto found = overrides_.find(key);
    return found == overrides_.end() ? nullptr : found->second.get();
}

const void* DependencyValues::resolveDefault(std::type_index key, Factory make) const {
    {
        std::lock_guard lock(cache_->mutex);
        auto found = cache_->defaults.find(key);
        if (found != cache_->defaults.end()) {
            return found->second.get();
        }
    }
    // Made outside the lock: a default may read other dependencies or report.
    detail::ErasedValue made = make(context_);
    // Another thread may have stored the same key since the first check. Then `emplace` keeps that
    // entry and `made` is dropped: a factory can run twice, yet all callers get the same object.
    std::lock_guard lock(cache_->mutex);
    return cache_->defaults.emplace(key, std::move(made)).first->second.get();  // the first one made wins
}

const DependencyValues& DependencyValues::current() {
    if (currentValues != nullptr) {
        return *currentValues;
    }
    return processValues().values;
}

void prepareDependencies(const std::function<void(DependencyValues&)>& prepare) {
    auto& process = processValues();
    std::unique_lock lock(process.mutex);
    if (process.prepared) {
        lock.unlock();
        reportIssue("The process's dependencies were already prepared");
        return;
    }
    // Set before the callback runs, so a callback that throws still uses up the one preparation.
    process.prepared = true;
    prepare(process.values);
}

// Only the address is kept, so `values` must outlive the scope. Scopes nest like a stack and must
// end in reverse order on the thread that opened them.
DependencyScope::DependencyScope(const DependencyValues& values) noexcept : previous_(currentValues) {
    currentValues = &values;
}

DependencyScope::~DependencyScope() {
    currentValues = previous_;
}

UnimplementedEndpoint::UnimplementedEndpoint(const std::string& qualifiedName)
    : std::logic_error("Unimplemented: '" + qualifiedName + "'"), endpoint_(endpointOf(qualifiedName)) {}

ContinuousClockKey::Value ContinuousClockKey::liveValue() {
    return std::make_shared<platform::async::ContinuousClock>();
}

ContinuousClockKey::Value ContinuousClockKey::testValue() {
    return std::make_shared<UnimplementedClock>();
}

std::int64_t DateGenerator::nowSeconds() const {
    return platform::async::wholeSeconds(now());
}

DateGenerator DateGenerator::constant(TimePoint time) {
    return DateGenerator{[time] { return time; }};
}

DateGenerator DateGenerator::counting(TimePoint start, platform::async::Clock::Duration step) {
    // Shared by pointer, so copies of the generator continue one sequence. `fetch_add` returns the
    // old count: from 100 s with a 1 s step the calls give 100, 101, 102.
    auto calls = std::make_shared<std::atomic<std::int64_t>>(0);
    return DateGenerator{[start, step, calls] { return start + step * calls->fetch_add(1); }};
}

DateGenerator DateGenerator::liveValue() {
    auto wall = std::make_shared<platform::async::WallClock>();
    return DateGenerator{[wall] { return wall->now(); }};
}

DateGenerator DateGenerator::testValue() {
    return DateGenerator{[] {
        detail::reportUnimplemented("date.now", base::SourceLocation::current());
        return TimePoint{};
    }};
}

UuidGenerator UuidGenerator::incrementing() {
    auto calls = std::make_shared<std::atomic<std::uint64_t>>(0);
    return UuidGenerator{[calls] {
        std::uint64_t n = calls->fetch_add(1);
        std::array<std::uint8_t, 16> bytes{};
        // Writes the count big-endian into the last eight bytes, leaving the first eight zero: 258
        // puts 2 in byte 15 and 1 in byte 14.
        for (int i = 15; i >= 8; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
            n >>= 8;
        }
        return schema::Uuid(bytes);
    }};
}

UuidGenerator UuidGenerator::liveValue() {
    return UuidGenerator{[] { return schema::Uuid::random(); }};
}

UuidGenerator UuidGenerator::testValue() {
    return UuidGenerator{[] {
        detail::reportUnimplemented("uuid", base::SourceLocation::current());
        return schema::Uuid();
    }};
}

}  // namespace velthor::app::store
