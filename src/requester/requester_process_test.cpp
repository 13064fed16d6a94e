// The real `requester` program of the build tree's bundle against a stand-in
// core that serves the requester's socket with the bundle's peer check.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelthorMacIPC/mac_core_listener.hpp"
#include "platform/bundle.hpp"
#include "platform/testing/temp_directory.hpp"
#include "requester/requester_main.hpp"

extern char** environ;

namespace velthor::requester {
namespace {
namespace requester_process_test {

namespace asio = boost::asio;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramRun {
    int status = -1;
    std::string output;
    std::string error;
};

class RequesterProcessTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory home;
    std::filesystem::path runtime = home.path() / "velthor";
    asio::io_context loop;
    std::atomic<int> requests{0};
    std::string lastRequest;  // written on the loop's thread, read after the program ended
    std::unique_ptr<ipc::MacCoreListener> core;
    std::thread serving;

    void startCore() {
        std::filesystem::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        auto handler = [this](ipc::MacCoreClientRole role, base::Bytes request) -> asio::awaitable<base::Bytes> {
            ++requests;
            lastRequest.assign(request.begin(), request.end());
            const std::string reply = std::string(R"({"outcome":"approved","role":")") +
                                      std::string(ipc::rawValue(role)) + "\"}";
            co_return base::Bytes(reply.begin(), reply.end());
        };
        core = std::make_unique<ipc::MacCoreListener>(loop.get_executor(), handler,
                                                      ipc::bundlePeerPolicy(platform::Bundle(VELTHOR_BUILD_DIR)));
        core->resume(runtime);
        serving = std::thread([this] { loop.run(); });
    }

    void TearDown() override {
        if (!core) return;
        core->invalidate();
        loop.stop();
        serving.join();
    }

    // Runs bin/requester with `input` on standard input.
    ProgramRun run(const std::string& input) {
        const auto in = home.path() / "stdin", out = home.path() / "stdout", err = home.path() / "stderr";
        std::ofstream(in, std::ios::binary) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + home.path().string(), "HOME=" + home.path().string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string program = std::string(VELTHOR_BUILD_DIR) + "/bin/requester";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("ignored"), nullptr};
        pid_t pid = 0;
        ProgramRun result;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.output = fileText(out);
        result.error = fileText(err);
        return result;
    }
};

const std::string processAccessRequest =
    R"({"domain":"realm","operation":{"access":{"entries":[{"item":"GitHub","permission":"read","vault":"Work"}],"context":{"clientName":"agent"}}}})";

TEST_F(RequesterProcessTest, PassesTheCoresCheckAndPrintsExactlyItsReply) {
    startCore();
    const std::string input = processAccessRequest + std::string(maximumRequestBytes - processAccessRequest.size(), '\n');
    const ProgramRun result = run(input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, R"({"outcome":"approved","role":"requester"})");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(lastRequest, input);
}

TEST_F(RequesterProcessTest, RefusesWithoutContactingTheCore) {
    startCore();
    const std::string decide =
        R"({"domain":"realm","operation":{"decide":{"requestID":"AA==","requestDigest":"AA==","approve":true,"selections":[]}}})";
    const struct {
        std::string input;
        const char* error;
    } cases[] = {
        {decide, "velthor-error: unauthorized\n"},
        {processAccessRequest + std::string(maximumRequestBytes + 1 - processAccessRequest.size(), ' '),
         "velthor-error: invalid\n"},
        {"", "velthor-error: unavailable\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun result = run(c.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, c.error);
    }
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(RequesterProcessTest, ReportsAnAbsentCoreAsUnavailable) {
    const ProgramRun result = run(processAccessRequest);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "velthor-error: unavailable\n");
}

}  // namespace requester_process_test
}  // namespace
}  // namespace velthor::requester
