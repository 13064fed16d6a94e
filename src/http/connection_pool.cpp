/*
 * Keeps idle connections in one vector, oldest at the front, under the pool's mutex. put appends
 * at the back, take searches from the back, and both first move out entries idle for too long.
 * Connections leave the vector under the lock but are closed after it is released. The first put
 * for a context registers the pool with that context's PoolReaper, whose shutdown calls back into
 * dropContext. The pool's lock and the reaper's lock are not held together, so the two directions
 * cannot deadlock.
 */
#include <boost/asio/execution_context.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "http/connection.hpp"

namespace velthor::http::detail {

namespace asio = boost::asio;

namespace {

// Closes the idle connections of its execution context, in every pool that
// keeps some, when that context shuts down.
class PoolReaper : public asio::execution_context::service {
public:
    using key_type = PoolReaper;
    // Asio looks a service up by its key, so a context has a single reaper however many pools
    // register with it.
    static asio::execution_context::id id;

    explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

    void watch(const std::shared_ptr<ConnectionPool>& pool) {
        std::lock_guard lock(mutex_);
        // Pools that no longer exist are dropped here, so the list does not grow with every pool a
        // long-lived context has seen.
        std::erase_if(pools_, [](const std::weak_ptr<ConnectionPool>& entry) { return entry.expired(); });
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        // The list is swapped out so that dropContext, which takes the pool's mutex, runs without
        // this one held.
        std::vector<std::weak_ptr<ConnectionPool>> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (const auto& entry : pools) {
            // The weak pointer keeps the reaper from extending a pool's life; a pool already gone
            // is skipped.
            if (const auto pool = entry.lock()) {
                pool->dropContext(context());
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

asio::execution_context::id PoolReaper::id;

}  // namespace


void ConnectionPool::removeExpired(TimePoint now, std::vector<Idle>& expired) {
    // The comparison is strict: with a time-out of 30 s, an entry idle for exactly 30 s stays and
    // one idle for 31 s goes. The partition is stable because the entries left must remain oldest
    // first.
    const auto stale = std::stable_partition(idle_.begin(), idle_.end(),
                                             [&](const Idle& entry) { return now - entry.since > idleTimeout_; });
    std::move(idle_.begin(), stale, std::back_inserter(expired));
    idle_.erase(idle_.begin(), stale);
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& origin, asio::execution_context& context,
                                                 TimePoint now) {
    std::vector<Idle> dropped;
    std::shared_ptr<Connection> found;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            removeExpired(now, dropped);
            const auto newest = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& entry) {
                return entry.context == &context && entry.origin == origin;
            });
            if (newest == idle_.rend()) {
                break;
            }
            found = std::move(newest->connection);
            // A reverse iterator's base() lies one past its element. If newest is at index 2, its
            // base is index 3, and the base of the next reverse position is index 2, the entry to
            // erase.
            idle_.erase(std::next(newest).base());
        }
        // The check polls the socket, so it runs outside the lock; the entry is already out of the
        // vector, so no other exchange can take it. A failed check loops to the next newest match,
        // and running out of matches leaves found null.
        if (found->isReusable()) {
            break;
        }
        found->close();
        found.reset();
    }
    for (auto& entry : dropped) {
        entry.connection->close();
    }
    return found;
}

void ConnectionPool::put(std::string origin, asio::execution_context& context, std::shared_ptr<Connection> connection,
                         TimePoint now) {
    std::vector<Idle> dropped;
    bool watch = false;
    {
        std::lock_guard lock(mutex_);
        removeExpired(now, dropped);
        const auto sameOrigin = [&](const Idle& entry) { return entry.context == &context && entry.origin == origin; };
        // The cap counts one origin on one context. With a cap of 2 and two waiting, the older is
        // dropped and the new one makes two again.
        if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >= maxPerOrigin_) {
            const auto oldest = std::find_if(idle_.begin(), idle_.end(), sameOrigin);
            dropped.push_back(std::move(*oldest));
            idle_.erase(oldest);
        }
        if (std::find(watched_.begin(), watched_.end(), &context) == watched_.end()) {
            // Marked under the lock, so concurrent puts on one context register the pool once.
            watched_.push_back(&context);
            watch = true;
        }
        // The origin is moved only now because sameOrigin reads it by reference above.
        idle_.push_back(Idle{std::move(origin), &context, std::move(connection), now});
    }
    if (watch) {
        asio::use_service<PoolReaper>(context).watch(shared_from_this());
    }
    for (auto& entry : dropped) {
        entry.connection->close();
    }
}

void ConnectionPool::dropContext(asio::execution_context& context) {
    std::vector<Idle> dropped;
    {
        std::lock_guard lock(mutex_);
        const auto kept = std::stable_partition(idle_.begin(), idle_.end(),
                                                [&](const Idle& entry) { return entry.context != &context; });
        std::move(kept, idle_.end(), std::back_inserter(dropped));
        idle_.erase(kept, idle_.end());
        // Forgetting the address lets a later context allocated at the same place be registered
        // afresh.
        std::erase(watched_, &context);
    }
    for (auto& entry : dropped) {
        entry.connection->close();
    }
}

}  // namespace velthor::http::detail
