#include "protocol/headless_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace velthor::protocol {
namespace {

// Runs `body` in a child process (it changes the process's descriptors and
// limits) and returns its exit status; the body answers 0 for success or the
// number of the check that failed.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 100;
        try {
            status = body();
        } catch (const std::exception&) {
            status = 101;  // prepare() threw: reported to the parent as a status
        }
        ::_exit(status);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

bool isDevNull(int fd) {
    struct stat actual{};
    struct stat null{};
    return ::fstat(fd, &actual) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(actual.st_mode) &&
           actual.st_rdev == null.st_rdev;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int checkPrepared() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) return 1;
    for (int fd = 0; fd < 3; ++fd) {
        if (!isDevNull(fd)) return 2 + fd;
        if (closeOnExec(fd)) return 5 + fd;
    }
    // The descriptor /dev/null opened on is closed again: the next open gets 3.
    const int next = ::open("/dev/null", O_RDONLY);
    if (next != 3) return 8;
    return 0;
}

TEST(MacHeadlessProcessTest, PrepareRedirectsTheStandardDescriptorsAndDisablesCoreFiles) {
    EXPECT_EQ(inChild([] {
                  // Leave 0 to 2 open on something else, 3 and up closed.
                  for (int fd = 3; fd < 64; ++fd) ::close(fd);
                  MacHeadlessProcess::prepare();
                  return checkPrepared();
              }),
              0);
}

TEST(MacHeadlessProcessTest, PrepareWithDescriptorZeroClosedKeepsDevNullThere) {
    EXPECT_EQ(inChild([] {
                  for (int fd = 3; fd < 64; ++fd) ::close(fd);
                  ::close(0);
                  MacHeadlessProcess::prepare();
                  // /dev/null opened as 0 and stays; it may not close on exec, or a
                  // child program would start without standard input.
                  return checkPrepared();
              }),
              0);
}

TEST(MacHeadlessProcessTest, DisableCoreDumpsSetsBothLimitsToZero) {
    EXPECT_EQ(inChild([] {
                  MacHeadlessProcess::disableCoreDumps();
                  rlimit limit{};
                  return ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0 ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace velthor::protocol
