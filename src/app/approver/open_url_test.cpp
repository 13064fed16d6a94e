// The xdg-open URL opener, run against small stand-in programs.
#include "app/approver/open_url.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/async/task.hpp"

namespace velthor::app::approver {
namespace asio = boost::asio;

namespace {
namespace open_url_test {

using namespace std::chrono_literals;

// A private directory of executable scripts, removed at the end.
struct ScriptDirectory {
    ScriptDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velthor-open-url-XXXXXX").string();
        // mkdtemp fills in the X's in place, so pattern holds the real name afterwards. On failure
        // path stays empty, which each test asserts against before it writes a script.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScriptDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string script(const std::string& name, const std::string& body) const {
        const auto file = path / name;
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        ::chmod(file.c_str(), 0700);
        return file.string();
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path path;
};

// Runs `open(url)` on a context of its own until it has an answer.
bool openNow(const OpenURLClient& client, const std::string& url, bool cancelAfterStart = false) {
    asio::io_context context;
    auto task = platform::async::spawn(context.get_executor(), client.open(url));
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    bool cancelled = false;
    while (!task.isFinished() && std::chrono::steady_clock::now() < giveUp) {
        context.run_for(5ms);
        // A context that ran out of work stays stopped, and without this the next run_for would
        // return at once.
        context.restart();
        // The cancel comes after the first 5 ms slice, so the task has had time to start the
        // program; the loop then goes on until the task ends.
        if (cancelAfterStart && !cancelled) {
            task.cancel();
            cancelled = true;
        }
    }
    EXPECT_TRUE(task.isFinished());
    return task.isFinished() && task.result();
}

TEST(OpenURLTest, TrueOnlyWhenTheOpenerExitsCleanly) {
    ScriptDirectory dir;
    ASSERT_FALSE(dir.path.empty());
    struct Row {
        const char* name;
        std::string program;
        bool opened;
    };
    // The killed row ends by a signal instead of a status, and the missing program never starts;
    // both give false, like a nonzero exit.
    const Row rows[] = {
        {"handled", dir.script("ok", "exit 0"), true},
        {"no handler (xdg-open 3)", dir.script("none", "exit 3"), false},
        {"handler failed (xdg-open 4)", dir.script("failed", "exit 4"), false},
        {"killed", dir.script("killed", "kill -9 $$"), false},
        {"no such program", (dir.path / "missing").string(), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(openNow(xdgOpen(row.program), "onepassword://"), row.opened) << row.name;
    }
}

TEST(OpenURLTest, TheURLIsOneArgumentAndNoShellReadsIt) {
    ScriptDirectory dir;
    ASSERT_FALSE(dir.path.empty());
    const auto marker = dir.path / "pwned";
    const std::string program = dir.script("record", "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"");
    // If a shell read this, the semicolon or the $( ) would create the marker file. The script
    // records its argument count and first argument, so 1| followed by the unchanged URL shows
    // that it arrived whole.
    const std::string url = "onepassword://x;touch " + marker.string() + " $(touch " + marker.string() + ")";
    EXPECT_TRUE(openNow(xdgOpen(program), url));
    EXPECT_EQ(dir.read("args"), "1|" + url);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OpenURLTest, ACancelledWaitStopsTheOpener) {
    ScriptDirectory dir;
    ASSERT_FALSE(dir.path.empty());
    // exec puts sleep in the place of the shell, so the stop signal reaches the sleeping process
    // itself; its 60 seconds exceed the guard's 30.
    const std::string program = dir.script("hang", "exec sleep 60");
    // Without the stop the wait would outlast openNow's guard.
    EXPECT_FALSE(openNow(xdgOpen(program), "onepassword://", true));
}

}  // namespace open_url_test
}  // namespace
}  // namespace velthor::app::approver
