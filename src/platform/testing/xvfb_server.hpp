#pragma once
// A private X server for desktop tests: Xvfb started with -displayfd, so its
// display number comes back through a pipe (no fixed number, no lock race).
// The server ends with the test program, whatever way it ends, and holds none
// of its output streams (CTest waits for those to close).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velthor::platform::testing {

class XvfbServer {
public:
    // `screen`: WIDTHxHEIGHTxDEPTH of screen 0.
    bool start(const std::string& screen = "800x600x24") {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

    // Points this process's Qt at the server (the xcb platform), without a
    // session bus: nothing here needs one, and libdbus keeps a buffer to exit.
    // Call before the QApplication is made.
    void exportForQt() const {
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace velthor::platform::testing
