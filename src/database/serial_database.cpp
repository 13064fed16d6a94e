/*
 * Runs jobs one at a time on a single connection and, after a job that touched observed tables,
 * fetches the affected observers' values again. runJob is the core: it takes the mutex, runs the
 * body, builds deliveries through refreshed, releases the mutex and only then hands them out.
 * migrate wraps each migration in such a job, while addObserver makes its first fetch under the
 * same mutex. An Observation holds a weak pointer and an id, so it does not keep the database
 * alive.
 */
#include "database/serial_database.hpp"

#include <algorithm>

namespace velthor::database {

Observation::Observation(Observation&& other) noexcept
    : database_(std::move(other.database_)), id_(std::exchange(other.id_, 0)) {}

Observation& Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // The observation held so far is stopped first; overwriting its id would leave the
        // observer registered with no handle to remove it.
        cancel();
        database_ = std::move(other.database_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Observation::~Observation() { cancel(); }

// Takes the mutex through removeObserver, so it must not be called from a job's body or a fetch.
// Id 0 marks an empty or already cancelled handle, and a second call returns at once.
void Observation::cancel() noexcept {
    if (id_ == 0) {
        return;
    }
    if (const auto database = database_.lock()) {
        database->removeObserver(id_);
    }
    id_ = 0;
    database_.reset();
}

std::shared_ptr<SerialDatabase> SerialDatabase::openInMemory() {
    return std::shared_ptr<SerialDatabase>(new SerialDatabase(Connection::openInMemory()));
}

SerialDatabase::SerialDatabase(Connection connection) : connection_(std::move(connection)) {
    connection_.setWriteListener([this](std::string_view table) { touched_.emplace(table); });
}

SerialDatabase::~SerialDatabase() = default;

void SerialDatabase::runJob(const std::function<void(Connection&)>& body) {
    std::vector<Delivery> deliveries;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        touched_.clear();
        try {
            body(connection_);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!touched_.empty()) {
            for (auto& [id, observer] : observers_) {
                const bool reads = std::any_of(observer.tables.begin(), observer.tables.end(),
                                               [&](const std::string& table) { return touched_.contains(table); });
                if (reads) {
                    deliveries.push_back(refreshed(observer));
                }
            }
            touched_.clear();
        }
    }
    for (auto& [deliver, result] : deliveries) {
        deliver(std::move(result));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void SerialDatabase::migrate(std::span<const Migration> migrations) {
    for (const Migration& migration : migrations) {
        runJob(
            [&](Connection& connection) {
                connection.execute("BEGIN IMMEDIATE");
                try {
                    connection.execute("PRAGMA defer_foreign_keys = ON");
                    applyMigration(connection, migration);
                    connection.execute("COMMIT");
                } catch (...) {
                    if (connection.inTransaction()) {
                        try {
                            connection.execute("ROLLBACK");
                        } catch (const DatabaseError&) {  // the engine has already rolled back
                        }
                    }
                    throw;
                }
            });
    }
}

SerialDatabase::Delivery SerialDatabase::refreshed(Observer& observer) {
    const std::uint64_t place = ++refreshes_;
    // Suppose one observer has results at places 5 and 6 and 6 runs first: it raises delivered to
    // 6, then 5 finds 6 < 5 false and drops its value. A failed exchange reloads newest, so the
    // loop compares again.
    auto result = [delivered = observer.delivered, place, value = observer.refresh(connection_)] {
        std::uint64_t newest = delivered->load();
        while (newest < place) {
            if (delivered->compare_exchange_weak(newest, place)) {
                value();
                return;
            }
        }
    };
    return {observer.deliver, std::move(result)};
}

Observation SerialDatabase::addObserver(std::set<std::string> tables, Refresh refresh, Deliver deliver) {
    Delivery first;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextObserver_++;
        auto& observer = observers_
                             .emplace(id, Observer{std::move(tables), std::move(refresh), std::move(deliver),
                                                   std::make_shared<std::atomic<std::uint64_t>>(0)})
                             .first->second;
        // Fetched under the same lock as the registration, so no job can write between the first
        // value and the later refreshes.
        first = refreshed(observer);
    }
    first.first(std::move(first.second));
    return Observation(weak_from_this(), id);
}

void SerialDatabase::removeObserver(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

}  // namespace velthor::database
