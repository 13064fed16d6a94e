// Stands in for the core: started as "<program> --core <record directory>", it
// writes one record file named after its pid, holding the size of the program
// file it runs from, whether it was started with a lock descriptor that holds
// the single-instance lock and whether that lock file's first line names its
// pid already, then waits for a signal. SIGTERM leaves the file
// "stopped-<pid>" beside the record before it ends the process as the default
// action would.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The descriptor above 2 of a file that this process has locked; -1 for none.
int inheritedLock() {
    for (int fd = 3; fd < 64; ++fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Another exclusive request on the same open file description succeeds
        // (it is a conversion of our own lock), a new description would fail.
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0) continue;
        bool locked = ::flock(other, LOCK_SH | LOCK_NB) != 0;
        ::close(other);
        if (locked) return fd;
    }
    return -1;
}

// True when the lock file's first line is this process's pid.
bool namedByLock(int lock) {
    char text[64] = {};
    ssize_t got = ::pread(lock, text, sizeof text - 1, 0);
    if (got <= 0) return false;
    const std::string expected = std::to_string(::getpid()) + "\n";
    return std::string(text, static_cast<std::size_t>(got)).rfind(expected, 0) == 0;
}

char stoppedPath[4096];

void stopOnTerm(int) {
    int fd = ::open(stoppedPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--core") != 0) return 2;
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0) return 3;
    const std::string record = std::string(argv[2]) + "/core-" + std::to_string(::getpid());
    const std::string temporary = record + ".tmp";
    const std::string stopped = std::string(argv[2]) + "/stopped-" + std::to_string(::getpid());
    if (stopped.size() >= sizeof stoppedPath) return 6;
    std::memcpy(stoppedPath, stopped.c_str(), stopped.size() + 1);
    ::signal(SIGTERM, stopOnTerm);
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return 4;
    const int lock = inheritedLock();
    std::fprintf(file, "%lld %d %d\n", static_cast<long long>(self.st_size), lock >= 0 ? 1 : 0,
                 lock >= 0 && namedByLock(lock) ? 1 : 0);
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), record.c_str()) != 0) return 5;
    for (;;) ::pause();
}
