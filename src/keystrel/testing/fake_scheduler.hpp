#pragma once
// A scheduler in virtual time for tests: calls run only inside advance(), in
// deadline order (equal deadlines in the order they were scheduled), with now()
// set to each call's deadline.

#include <map>
#include <memory>
#include <utility>

#include "keystrel/scheduler.hpp"

namespace velthor::keystrel::testing {

class FakeScheduler final : public Scheduler {
public:
    Duration now() const override { return now_; }

    ScheduledCallHandle schedule(Duration delay, std::function<void()> call) override {
        const Key key{now_ + delay, next_++};
        calls_.emplace(key, std::make_shared<std::function<void()>>(std::move(call)));
        return std::make_unique<Handle>(*this, key);
    }

    void advance(Duration by) {
        const auto until = now_ + by;
        while (!calls_.empty() && calls_.begin()->first.first <= until) {
            auto entry = calls_.begin();
            now_ = entry->first.first;
            auto call = entry->second;  // the call may cancel its own handle
            calls_.erase(entry);
            (*call)();
        }
        now_ = until;
    }

    std::size_t pending() const { return calls_.size(); }

private:
    using Key = std::pair<Duration, std::uint64_t>;

    struct Handle final : ScheduledCall {
        Handle(FakeScheduler& owner, Key key) : owner(owner), key(key) {}
        ~Handle() override { owner.calls_.erase(key); }
        FakeScheduler& owner;
        Key key;
    };

    Duration now_{0};
    std::uint64_t next_ = 0;
    std::map<Key, std::shared_ptr<std::function<void()>>> calls_;
};

}  // namespace velthor::keystrel::testing
