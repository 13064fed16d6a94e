#pragma once
// Issues: programmer mistakes that the app survives but that must not go
// unnoticed (an endpoint that was never implemented, a continuation resumed
// twice, a test store whose expectation failed).
//
//   reportIssue("Unimplemented: 'APNSEnvironmentClient.current'");
//
// - An issue goes to every reporter installed at that moment, in the order they
//   were installed; with none installed it is written to the app's log (category
//   "store") as an error, the message and the file:line where it was reported.
// - Tests install a reporter (ScopedIssueReporter, or testing/issue_capture.hpp,
//   which fails the running test on any issue it did not expect).
// - Thread safe: issues may be reported from any thread (an effect's client call,
//   a completion called off the store's thread). A reporter must not throw and
//   must not report issues itself.

#include <cstdint>
#include <functional>
#include <memory>
#include "base/source_location.hpp"
#include <string>
#include <string_view>

namespace velthor::app::store {

struct Issue {
    std::string message;
    std::string file;
    unsigned line = 0;
};

using IssueReporter = std::function<void(const Issue&)>;

void reportIssue(std::string_view message, base::SourceLocation location = base::SourceLocation::current());

// Installs `reporter` for its lifetime (thread safe; nests).
class ScopedIssueReporter {
public:
    explicit ScopedIssueReporter(IssueReporter reporter);
    ~ScopedIssueReporter();
    ScopedIssueReporter(const ScopedIssueReporter&) = delete;
    ScopedIssueReporter& operator=(const ScopedIssueReporter&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace velthor::app::store
