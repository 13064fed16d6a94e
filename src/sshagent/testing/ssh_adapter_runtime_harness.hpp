#pragma once
// A stand-in for the core's `perform`, scripted per test, and stand-ins for
// the wire bridge's C functions, around one SSHAdapterRuntime on a TestLoop:
// every call to the core, every server start and stop and every completion is
// recorded with the manual clock's time. Built into the test executable only.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sshagent/ssh_adapter_runtime.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::sshagent::testing {

using platform::async::Clock;

// What the wire bridge saw; the C stand-ins reach it through `active`.
struct RecordingWire {
    struct Start {
        std::string path;
        std::uintptr_t context;
    };
    struct Completion {
        std::uint64_t id;
        std::int32_t status;
        Bytes bytes;
        bool pointerGiven;
    };
    std::vector<Start> starts;
    std::vector<std::uint64_t> stops;
    std::vector<Completion> completions;
    std::uint64_t nextHandle = 100;
    bool refuseStart = false;

    static RecordingWire*& active();
    static std::uint64_t start(const std::uint8_t* path, std::int64_t length, std::uintptr_t context,
                               VelthorWireRequestCallback, VelthorWireCancelCallback);
    static void stop(std::uint64_t handle);
    static std::int32_t complete(std::uint64_t id, std::int32_t status, const std::uint8_t* bytes,
                                 std::int64_t length);
};

// The core as the SSH core controller answers the agent.
struct ScriptedCore {
    enum class Mode {
        up,           // answers every call
        unreachable,  // every call fails at once with `unavailable`
        silent,       // every call runs into its deadline
    };
    struct Call {
        protocol::MacSSHCoreRequest request;
        Clock::Duration timeout;
        Clock::Duration at;  // since the start of the test
    };

    explicit ScriptedCore(platform::async::ManualClock& clock) : clock(clock), origin(clock.now()) {}

    platform::async::ManualClock& clock;
    Clock::TimePoint origin;
    Mode mode = Mode::up;
    schema::Uuid epoch = schema::Uuid::random();
    std::deque<std::string> setups;        // nextSetup answers; empty: the poll runs into its deadline
    std::deque<std::string> setupAnswers;  // setupResult replies; "true" when empty
    std::string workReply = "[]";          // the reply to list and sign
    bool refuseWork = false;
    Clock::Duration workTime{};  // how long list and sign take; they finish even when cancelled
    std::vector<Call> calls;

    asio::awaitable<Bytes> perform(Bytes bytes, Clock::Duration timeout);

    std::vector<std::string> operations() const;
    std::size_t count(std::string_view name) const;
    const Call& last(std::string_view name) const;  // throws std::logic_error when there is none
};

// One runtime with its loop, stand-ins and a 0700 base directory holding the
// main socket's path (the per-setup directories are made beside it).
struct RuntimeBench {
    platform::testing::TempDirectory temp;
    platform::async::TestLoop loop;
    ScriptedCore core{loop.clock()};
    RecordingWire wire;
    std::string mainSocket = (temp / "agent.sock").string();
    SSHAdapterRuntime runtime;
    std::optional<platform::async::Task<void>> exchange;

    RuntimeBench();
    ~RuntimeBench();
    RuntimeBench(const RuntimeBench&) = delete;
    RuntimeBench& operator=(const RuntimeBench&) = delete;

    // Starts `run` with the given main socket path (mainSocket by default) and
    // runs the loop until idle.
    void startExchange(std::string socket = {});
    // A request as the wire bridge's callback delivers it.
    void request(std::uint64_t id, std::int32_t kind, std::string_view body, std::uintptr_t context = 0);
    std::size_t setupDirectories() const;
};

}  // namespace velthor::sshagent::testing
