#pragma once
// Test helper: runs a program of the build's bundle as a child process with
// an environment of the test's choosing (ASAN_OPTIONS and UBSAN_OPTIONS are
// passed on), standard input from a text, standard output and error captured
// in files of `scratch`, and descriptors of the test placed at chosen numbers.
// Header-only, for test executables.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velthor::platform::testing {

struct ProgramLaunch {
    std::string program;
    std::vector<std::string> arguments;      // after the program path
    std::vector<std::string> environment;    // "NAME=value"
    std::string input;                       // standard input
    std::vector<std::pair<int, int>> descriptors;  // (ours, the child's number)
};

struct ProgramOutcome {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string output;
    std::string error;
};

class ProgramProcess {
public:
    // Starts the program; pid() is 0 when it could not be started.
    ProgramProcess(const ProgramLaunch& launch, std::filesystem::path scratch) : scratch_(std::move(scratch)) {
        std::ofstream(scratch_ / "stdin", std::ios::binary) << launch.input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const auto& [ours, theirs] : launch.descriptors) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
        posix_spawn_file_actions_addopen(&actions, 0, (scratch_ / "stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (scratch_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> environment = launch.environment;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments{launch.program};
        arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() {
        if (pid_ != 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const noexcept { return pid_; }

    // True while the child has not exited.
    bool running() {
        if (pid_ == 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        record(status);
        return false;
    }

    // Waits for the end (after `signal`, when given) and answers what it left.
    ProgramOutcome finish(int signal = 0) {
        if (pid_ != 0 && !exited_) {
            if (signal != 0) ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            record(status);
        }
        return {status_, fileText(scratch_ / "stdout"), fileText(scratch_ / "stderr")};
    }

private:
    static std::string fileText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void record(int status) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path scratch_;
    pid_t pid_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

// Runs the program to its end.
inline ProgramOutcome runProgram(const ProgramLaunch& launch, const std::filesystem::path& scratch) {
    ProgramProcess process(launch, scratch);
    return process.finish();
}

// The soft and hard core file limits of a running process, as
// /proc/<pid>/limits shows them ("0 0" when it leaves no core file); empty
// when the line cannot be read.
inline std::string coreFileLimits(pid_t pid) {
    constexpr std::string_view name = "Max core file size";
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with(name)) {
            std::istringstream values(line.substr(name.size()));
            std::string soft;
            std::string hard;
            values >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "";
}

}  // namespace velthor::platform::testing
