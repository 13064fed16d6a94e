// The real `requester` program of the build tree's bundle against a stand-in
// core that serves the requester's socket with the bundle's peer check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "protocol/mac_core_listener.hpp"
#include "platform/bundle.hpp"
#include "platform/testing/program_process.hpp"
#include "platform/testing/temp_directory.hpp"
#include "requester/requester_main.hpp"

namespace velthor::requester {
namespace {
namespace requester_process_test {

namespace asio = boost::asio;

// Runs the built program as a child process and compares its exit status, both of its output
// streams and what an in-process listener received. A test that wants a core calls startCore
// first: it creates the runtime directory below a temporary home and serves the listener on a
// second thread. run then points the program at that home through its environment. The handler
// counts requests and keeps the last one, which tests read once the program has ended.
class RequesterProcessTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory home;
    // Must stay below home: members are initialised in declaration order and this one reads
    // home.path().
    std::filesystem::path runtime = home.path() / "velthor";
    asio::io_context loop;
    // Atomic because the loop's thread increments it while the test's thread reads it.
    std::atomic<int> requests{0};
    std::string lastRequest;  // written on the loop's thread, read after the program ended
    // Null until startCore, which is how TearDown knows that there is no thread to join.
    std::unique_ptr<protocol::MacCoreListener> core;
    std::thread serving;

    void startCore() {
        // The mode of a new directory depends on the umask, so it is set to owner-only explicitly
        // afterwards.
        std::filesystem::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        auto handler = [this](protocol::MacCoreClientRole role, base::Bytes request) -> asio::awaitable<base::Bytes> {
            ++requests;
            lastRequest.assign(request.begin(), request.end());
            // Echoing the role lets a test see in the program's output which role the peer check
            // assigned.
            const std::string reply = std::string(R"({"outcome":"approved","role":")") +
                                      std::string(protocol::rawValue(role)) + "\"}";
            co_return base::Bytes(reply.begin(), reply.end());
        };
        core = std::make_unique<protocol::MacCoreListener>(loop.get_executor(), handler,
                                                      protocol::bundlePeerPolicy(platform::Bundle(VELTHOR_BUILD_DIR)));
        // Resumed before the thread starts, because run() returns as soon as the context has no
        // work left.
        core->resume(runtime);
        serving = std::thread([this] { loop.run(); });
    }

    void TearDown() override {
        if (!core) return;
        core->invalidate();
        loop.stop();
        // A std::thread destroyed while still joinable terminates the process, so the loop is
        // stopped and then joined.
        serving.join();
    }

    // Runs bin/requester with `input` on standard input.
    platform::testing::ProgramOutcome run(const std::string& input) {
        return platform::testing::runProgram(
            {.program = std::string(VELTHOR_BUILD_DIR) + "/bin/requester",
             .arguments = {"ignored"},
             .environment = {"XDG_RUNTIME_DIR=" + home.path().string(), "HOME=" + home.path().string()},
             .input = input,
             .descriptors = {}},
            home.path());
    }
};

const std::string processAccessRequest =
    R"({"domain":"realm","operation":{"access":{"entries":[{"item":"GitHub","permission":"read","vault":"Work"}],"context":{"clientName":"agent"}}}})";

TEST_F(RequesterProcessTest, PassesTheCoresCheckAndPrintsExactlyItsReply) {
    startCore();
    // Newlines fill the request to exactly maximumRequestBytes, the largest size accepted; the
    // last check shows that the padding arrives unchanged.
    const std::string input = processAccessRequest + std::string(maximumRequestBytes - processAccessRequest.size(), '\n');
    const platform::testing::ProgramOutcome result = run(input);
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
    // An operation other than access, an access request one byte over the limit, and empty input
    // each end in their own error word.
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
        const platform::testing::ProgramOutcome result = run(c.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, c.error);
    }
    // The error texts alone would not show that nothing was sent; the zero count does.
    EXPECT_EQ(requests.load(), 0);
}

// Without startCore the runtime directory does not even exist.
TEST_F(RequesterProcessTest, ReportsAnAbsentCoreAsUnavailable) {
    const platform::testing::ProgramOutcome result = run(processAccessRequest);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "velthor-error: unavailable\n");
}

}  // namespace requester_process_test
}  // namespace
}  // namespace velthor::requester
