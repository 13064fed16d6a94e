#pragma once
// Runs a test body in a forked child, for changes that are irreversible for
// the process that makes them (hardening, allocator settings). The body's
// return value is the child's exit status; the parent checks it is 0.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace velthor::platform::testing {

// Non-zero statuses name the check that failed in the child.
template <class Body>
void expectSucceedsInChild(Body&& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {  // the child's failure is its status; nothing crosses fork
            status = 99;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace velthor::platform::testing
