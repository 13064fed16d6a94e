/*
 * Keeps one process-wide table of reporters behind a mutex and hands each issue to them. Scoped
 * objects add and remove their own numbered entry; reporting copies the table under the lock and
 * makes the calls after releasing it. The continuation helpers word a message and go through the
 * same path.
 */
#include "app/store/issue_reporting.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/logger.hpp"

namespace velthor::app::store {

namespace {

struct Reporters {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<IssueReporter>> installed;
};

Reporters& reporters() {
    static Reporters shared;
    return shared;
}

}  // namespace

void reportIssue(std::string_view message, base::SourceLocation location) {
    Issue issue{std::string(message), location.file_name(), static_cast<unsigned>(location.line())};
    std::vector<std::shared_ptr<IssueReporter>> targets;
    {
        auto& all = reporters();
        std::lock_guard lock(all.mutex);
        for (const auto& entry : all.installed) {
            // A shared copy keeps the reporter alive for the calls below even if its scope ends on
            // another thread meanwhile.
            targets.push_back(entry.second);
        }
    }
    if (targets.empty()) {
        const platform::Logger log("store");
        log.error(issue.message + " (" + issue.file + ":" + std::to_string(issue.line) + ")");
        return;
    }
    for (const auto& target : targets) {
        (*target)(issue);
    }
}

ScopedIssueReporter::ScopedIssueReporter(IssueReporter reporter) {
    auto& all = reporters();
    std::lock_guard lock(all.mutex);
    // Numbers only grow, so the map's key order is the order of installation.
    id_ = all.next++;
    all.installed.emplace(id_, std::make_shared<IssueReporter>(std::move(reporter)));
}

ScopedIssueReporter::~ScopedIssueReporter() {
    std::shared_ptr<IssueReporter> removed;  // destroyed outside the lock
    auto& all = reporters();
    std::lock_guard lock(all.mutex);
    auto found = all.installed.find(id_);
    if (found != all.installed.end()) {
        // Moved out so that erase drops an empty pointer; the guard, declared later, unlocks
        // before the reporter is released.
        removed = std::move(found->second);
        all.installed.erase(found);
    }
}

}  // namespace velthor::app::store

namespace velthor::app::store::detail {

void reportResumedTwice(const std::string& label) {
    reportIssue("Continuation '" + label + "' was resumed more than once");
}

void reportNeverResumed(const std::string& label) {
    reportIssue("Continuation '" + label + "' was released without being resumed");
}

}  // namespace velthor::app::store::detail
