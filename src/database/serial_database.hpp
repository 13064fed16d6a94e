#pragma once
// One connection behind a serial queue, with observed reads: the access form
// of small databases that one process keeps for itself (the app's in-memory
// presentation catalog).
//
// - Every read, write, migration and observed refresh runs in turn: one job at
//   a time holds the connection (a mutex). The jobs run synchronously on the
//   caller's thread; in the app the catalog's jobs each run on a thread of
//   their own (the catalog queue), so several may wait for the connection at
//   once and the GUI thread never does. What this form serves is small
//   statements on a ":memory:" database with no file I/O (microseconds); a
//   database with disk writes or large jobs does not belong behind it.
// - A write runs without a transaction: each statement of the job commits on
//   its own, and a failing statement leaves the earlier ones in effect.
// - Observed reads: `observe` names the tables a fetch reads. The fetch runs
//   once when the observation starts, and again once after every write job that
//   touched one of those tables (a job that failed part-way included), so an
//   observer sees the final state of each job, not each statement. Touched
//   tables are those a statement of the job was prepared to insert into,
//   update or delete from (Connection::setWriteListener). Results are handed to
//   the observation's `deliver` (for the app: a post to the main executor)
//   after the queue has been released; a failed fetch delivers its exception
//   instead of a value. Each result carries the place of its job in the queue,
//   and a result that comes to run after a later one of the same observation
//   is dropped: jobs that overlap on several threads may reach `deliver` out
//   of order, yet an observer whose deliveries run on one thread (the main
//   executor) sees them in job order and its last one is the final state.
// - A callback or body must not start another job of the same database from
//   inside its job (the queue is not reentrant); a delivery runs outside the
//   queue and may.
// - The last handle of an observation stops it: no refresh is scheduled after
//   its destructor returns (a delivery already handed to `deliver` still runs).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/database.hpp"

namespace velthor::database {

class SerialDatabase;

// Keeps one observation alive; movable, not copyable.
class Observation {
public:
    Observation() = default;
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation();

    // Stops it now (as the destructor).
    void cancel() noexcept;

private:
    friend class SerialDatabase;
    Observation(std::weak_ptr<SerialDatabase> database, std::uint64_t id) noexcept
        : database_(std::move(database)), id_(id) {}
    std::weak_ptr<SerialDatabase> database_;
    std::uint64_t id_ = 0;
};

class SerialDatabase : public std::enable_shared_from_this<SerialDatabase> {
public:
    // Runs a closure where the observer wants its results (the app's main
    // executor); the inline form calls it at once.
    using Deliver = std::function<void(std::function<void()>)>;
    static void deliverInline(std::function<void()> result) { result(); }

    static std::shared_ptr<SerialDatabase> openInMemory();

    SerialDatabase(const SerialDatabase&) = delete;
    SerialDatabase& operator=(const SerialDatabase&) = delete;
    ~SerialDatabase();

    template <class Body>
    std::invoke_result_t<Body&, Connection&> read(Body&& body) {
        return run(body);
    }

    // The write without transaction (see the header comment).
    template <class Body>
    std::invoke_result_t<Body&, Connection&> writeWithoutTransaction(Body&& body) {
        return run(body);
    }

    // Runs, in order, each migration whose identifier the database has not
    // recorded, each in one transaction with foreign-key checks deferred to
    // its end; observers are refreshed as after a write.
    void migrate(std::span<const Migration> migrations);

    // Starts an observation of `fetch` over `tables` (see the header comment).
    template <class Fetch, class OnValue>
    [[nodiscard]] Observation observe(std::set<std::string> tables, Fetch fetch, OnValue onValue,
                                      std::function<void(std::exception_ptr)> onFailure,
                                      Deliver deliver = &SerialDatabase::deliverInline) {
        using Value = std::invoke_result_t<Fetch&, Connection&>;
        auto refresh = [fetch = std::move(fetch), onValue = std::move(onValue),
                        onFailure = std::move(onFailure)](Connection& connection) -> std::function<void()> {
            try {
                auto value = std::make_shared<Value>(fetch(connection));
                return [onValue, value] { onValue(std::move(*value)); };
            } catch (...) {
                return [onFailure, failure = std::current_exception()] { onFailure(failure); };
            }
        };
        return addObserver(std::move(tables), std::move(refresh), std::move(deliver));
    }

private:
    explicit SerialDatabase(Connection connection);

    // A refresh runs the fetch inside the queue and answers what to deliver.
    using Refresh = std::function<std::function<void()>(Connection&)>;
    struct Observer {
        std::set<std::string> tables;
        Refresh refresh;
        Deliver deliver;
        // The queue place of the newest result that ran (shared with the
        // results in flight, which may outlive the observer).
        std::shared_ptr<std::atomic<std::uint64_t>> delivered;
    };
    using Delivery = std::pair<Deliver, std::function<void()>>;

    template <class Body>
    std::invoke_result_t<Body&, Connection&> run(Body& body) {
        using Result = std::invoke_result_t<Body&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            runJob([&](Connection& connection) { body(connection); });
        } else {
            std::optional<Result> result;
            runJob([&](Connection& connection) { result.emplace(body(connection)); });
            return std::move(*result);
        }
    }

    // Runs one job in the queue; after it, refreshes the observers of the tables
    // it touched (a read that wrote, which it should not, included).
    void runJob(const std::function<void(Connection&)>& body);
    Observation addObserver(std::set<std::string> tables, Refresh refresh, Deliver deliver);
    // Runs the observer's fetch (in the queue) and answers its delivery, which
    // runs the result only when no later one of the observer has run.
    Delivery refreshed(Observer& observer);
    void removeObserver(std::uint64_t id) noexcept;

    friend class Observation;

    std::mutex mutex_;  // the queue: held by the running job
    Connection connection_;
    std::set<std::string> touched_;  // tables written by the running job
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserver_ = 1;
    std::uint64_t refreshes_ = 0;  // queue places of the results, counted under the mutex
};

}  // namespace velthor::database
