#pragma once
// A name resolver for HTTP client tests: it holds every lookup until the test
// answers it (from any thread), or forever. Use it to stand for a name server that
// never answers, or to answer after the asker has gone.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/name_resolver.hpp"

namespace velthor::testing {

class HeldResolver final : public http::NameResolver {
public:
    void lookup(std::string host, std::uint16_t, bool, Completion done) override {
        std::unique_lock lock(mutex_);
        hosts_.push_back(std::move(host));
        if (!answerAtOnce_) {
            pending_.push_back(std::move(done));
            return;
        }
        const Endpoints endpoints = *answerAtOnce_;
        lock.unlock();
        done({}, endpoints);
    }
    // Lookups from now on answer at once, with `endpoints`.
    void answerAtOnce(const Endpoints& endpoints) {
        std::lock_guard lock(mutex_);
        answerAtOnce_ = endpoints;
    }
    std::size_t lookupCount() const {
        std::lock_guard lock(mutex_);
        return hosts_.size();
    }
    // Answers every held lookup (from the calling thread).
    void answerAll(boost::system::error_code error, const Endpoints& endpoints) {
        std::vector<Completion> pending;
        {
            std::lock_guard lock(mutex_);
            pending.swap(pending_);
        }
        for (auto& done : pending) {
            done(error, endpoints);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::vector<Completion> pending_;
    std::optional<Endpoints> answerAtOnce_;
};

}  // namespace velthor::testing
