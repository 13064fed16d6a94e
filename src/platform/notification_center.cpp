/*
 * Delivers posted names to in-process observers. Registrations sit in a mutex-guarded map keyed by
 * a growing id; observing adds an entry and returns a token, and resetting or destroying that
 * token erases it. Posting copies the matching observers under the lock and calls them after
 * releasing it, so an observer may post, register or drop tokens without deadlock.
 */
#include "platform/notification_center.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velthor::platform {

struct AppNotificationCenter::Registry {
    struct Entry {
        std::string name;
        // Shared so that the copy held by post keeps the function alive when its entry is erased
        // during the call.
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex;
    // Starts at 1 because id 0 marks a token that holds no observation.
    std::uint64_t next = 1;
    // Iterated in id order, which is registration order.
    std::map<std::uint64_t, Entry> entries;
};

AppNotificationCenter::AppNotificationCenter() : registry_(std::make_shared<Registry>()) {}

AppNotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)) {}

AppNotificationCenter::Token& AppNotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::move(other.center_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void AppNotificationCenter::Token::reset() {
    if (auto center = center_.lock(); center && id_ != 0) {
        center->remove(id_);
    }
    id_ = 0;
}

const std::shared_ptr<AppNotificationCenter>& AppNotificationCenter::defaultCenter() {
    static const std::shared_ptr<AppNotificationCenter> center = std::make_shared<AppNotificationCenter>();
    return center;
}

void AppNotificationCenter::post(std::string_view name, const std::optional<base::Bytes>& object) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [id, entry] : registry_->entries) {
            if (entry.name == name) {
                matching.emplace_back(id, entry.observer);
            }
        }
    }
    for (const auto& [id, observer] : matching) {
        // Looked up again before each call, since an earlier observer in this round may have ended
        // this observation.
        bool still = false;
        {
            std::lock_guard lock(registry_->mutex);
            still = registry_->entries.contains(id);
        }
        if (still) {
            (*observer)(object);
        }
    }
}

AppNotificationCenter::Token AppNotificationCenter::observe(std::string name, Observer observer) {
    std::lock_guard lock(registry_->mutex);
    const std::uint64_t id = registry_->next++;
    registry_->entries.emplace(id, Registry::Entry{std::move(name), std::make_shared<Observer>(std::move(observer))});
    return Token(weak_from_this(), id);
}

void AppNotificationCenter::remove(std::uint64_t id) {
    std::lock_guard lock(registry_->mutex);
    registry_->entries.erase(id);
}

}  // namespace velthor::platform
