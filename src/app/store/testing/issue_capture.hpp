#pragma once
// Test helper: catches every issue reported while it lives. An issue that the
// test did not announce with expect() fails the test (at the place it was
// reported); an announced issue that never came fails it at the end.
//
//   IssueCapture issues;
//   issues.expect("Unimplemented: 'APNSEnvironmentClient.current'");
//   ... code that reports it ...

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/store/issue_reporting.hpp"

namespace velthor::app::store::testing {

class IssueCapture {
public:
    IssueCapture()
        : reporter_([this](const Issue& issue) {
              bool announced = false;
              {
                  std::lock_guard lock(mutex_);
                  reported_.push_back(issue.message);
                  for (auto it = expected_.begin(); it != expected_.end(); ++it) {
                      const bool prefix = !it->empty() && it->back() == '*';
                      if (prefix ? issue.message.starts_with(it->substr(0, it->size() - 1)) : *it == issue.message) {
                          expected_.erase(it);
                          announced = true;
                          break;
                      }
                  }
              }
              if (!announced) {
                  ADD_FAILURE_AT(issue.file.c_str(), static_cast<int>(issue.line)) << "Issue: " << issue.message;
              }
          }) {}
    IssueCapture(const IssueCapture&) = delete;
    IssueCapture& operator=(const IssueCapture&) = delete;
    ~IssueCapture() {
        std::lock_guard lock(mutex_);
        for (const auto& missing : expected_) {
            ADD_FAILURE() << "Expected issue was not reported: " << missing;
        }
    }

    // Announces one issue with exactly this message (a message ending in "*":
    // one that starts with the text before it).
    void expect(std::string message) {
        std::lock_guard lock(mutex_);
        expected_.push_back(std::move(message));
    }
    // Every message reported so far, announced or not.
    std::vector<std::string> reported() const {
        std::lock_guard lock(mutex_);
        return reported_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> expected_;
    std::vector<std::string> reported_;
    ScopedIssueReporter reporter_;  // last: removed first
};

}  // namespace velthor::app::store::testing
