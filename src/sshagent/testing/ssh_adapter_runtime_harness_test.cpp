// The harness of ssh_adapter_runtime_harness.hpp; built into the test executable only.
#include "sshagent/testing/ssh_adapter_runtime_harness.hpp"

#include <stdexcept>

#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::sshagent::testing {

using namespace std::chrono_literals;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
namespace operation = protocol::ssh_operation;

// The wire functions are plain C pointers without a user argument, so they find their recorder
// through this one slot per process. It is returned by reference so that a bench can set it, which
// also means that only one bench may exist at a time.
RecordingWire*& RecordingWire::active() {
    static RecordingWire* wire = nullptr;
    return wire;
}

std::uint64_t RecordingWire::start(const std::uint8_t* path, std::int64_t length, std::uintptr_t context,
                                   VelthorWireRequestCallback, VelthorWireCancelCallback) {
    RecordingWire& wire = *active();
    // Handle 0 stands for a refused start, and a refused start is not recorded in `starts`.
    if (wire.refuseStart) return 0;
    // The path comes with a length and no promise of a terminating NUL, so exactly `length` bytes
    // are copied.
    wire.starts.push_back({std::string(reinterpret_cast<const char*>(path), static_cast<std::size_t>(length)),
                           context});
    // Incremented before use: the first handle is 101, and no handle is 0 or given twice.
    return ++wire.nextHandle;
}

void RecordingWire::stop(std::uint64_t handle) { active()->stops.push_back(handle); }

std::int32_t RecordingWire::complete(std::uint64_t id, std::int32_t status, const std::uint8_t* bytes,
                                     std::int64_t length) {
    // The bytes are copied because the caller's buffer need not outlive the call. `pointerGiven`
    // keeps apart a null pointer and an empty buffer, which both end up as empty bytes.
    Bytes copy = length > 0 ? Bytes(bytes, bytes + length) : Bytes();
    active()->completions.push_back({id, status, std::move(copy), bytes != nullptr});
    return 0;
}

// The call is recorded before anything can fail, so `calls` also holds those that end in an error.
// Time comes from the manual clock: a waiting call moves on only when the test advances it.
asio::awaitable<Bytes> ScriptedCore::perform(Bytes bytes, Clock::Duration timeout) {
    calls.push_back({protocol::MacSSHCoreRequest::decode(bytes), timeout, clock.now() - origin});
    const protocol::MacSSHCoreRequest request = calls.back().request;  // a copy: calls grows while this waits
    if (mode == Mode::unreachable) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    const bool poll = std::holds_alternative<operation::NextSetup>(request.operation);
    // `setups` is looked at once, on arrival. A setup pushed while a poll is already waiting is
    // not handed to it but to the next poll.
    if (mode == Mode::silent || (poll && setups.empty())) {
        co_await clock.sleepFor(timeout);
        throw MacCoreIPCError(MacCoreIPCErrorCode::deadline);
    }
    std::string reply;
    if (auto* ready = std::get_if<operation::AdapterReady>(&request.operation)) {
        reply = schema::encodeJsonText(protocol::MacSSHAdapterSession{.adapter = ready->epoch, .core = epoch});
    } else if (poll) {
        // The text is put between quotes without JSON escaping, so a scripted setup must not
        // contain quotes, backslashes or control characters.
        reply = "\"" + setups.front() + "\"";
        setups.pop_front();
    } else if (std::holds_alternative<operation::SetupResult>(request.operation)) {
        if (!setupAnswers.empty()) {
            reply = setupAnswers.front();
            setupAnswers.pop_front();
        } else {
            reply = "true";
        }
    } else {
        // With a zero workTime the reply is made without suspending, so list and sign finish in
        // the same turn of the loop.
        if (workTime > Clock::Duration{}) {
            try {
                co_await clock.sleepFor(workTime);
            } catch (const platform::async::TaskCancelled&) {
                // The core does not notice; its reply still comes.
            }
        }
        // Read after the wait, as is workReply: a refusal also takes workTime, and a test may
        // still change either one while the call is pending.
        if (refuseWork) throw MacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
        reply = workReply;
    }
    co_return Bytes(reply.begin(), reply.end());
}

std::vector<std::string> ScriptedCore::operations() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.emplace_back(call.request.operationName());
    return names;
}

std::size_t ScriptedCore::count(std::string_view name) const {
    std::size_t n = 0;
    for (const Call& call : calls) n += call.request.operationName() == name ? 1 : 0;
    return n;
}

const ScriptedCore::Call& ScriptedCore::last(std::string_view name) const {
    // Searched from the back, so the newest call of that name is found. The reference is into
    // `calls` and becomes invalid when a later call makes the vector grow.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call)
        if (call->request.operationName() == name) return *call;
    throw std::logic_error("no such call");
}

// `runtime` is declared after `loop`, `core` and `wire`, so all that its callbacks use is built
// before it and destroyed after it.
RuntimeBench::RuntimeBench()
    : runtime(loop.executor(), {.perform = [this](Bytes request,
                                                  Clock::Duration timeout) { return core.perform(std::move(request), timeout); },
                                .clock = loop.clock(),
                                .wire = {.start = &RecordingWire::start,
                                         .stop = &RecordingWire::stop,
                                         .complete = &RecordingWire::complete}}) {
    RecordingWire::active() = &wire;
}

// Work is drained while the runtime, the core and the active recorder still exist, since stops and
// completions go through `active`. The jump of 1000 s fires sleeps that are still pending after
// the cancellation; only then is the slot cleared.
RuntimeBench::~RuntimeBench() {
    if (exchange) exchange->cancel();
    loop.runUntilIdle();
    loop.advance(1000s);
    RecordingWire::active() = nullptr;
}

void RuntimeBench::startExchange(std::string socket) {
    if (socket.empty()) socket = mainSocket;
    // The path is captured by value because the exchange goes on running after this function has
    // returned.
    auto body = [this, socket] { return runtime.run(socket); };
    exchange = platform::async::spawn(runtime.strand(), std::move(body));
    loop.runUntilIdle();
}

// Note the order: the id comes first here, while arrive() takes the context first. An empty body
// is passed as a null pointer with length 0.
void RuntimeBench::request(std::uint64_t id, std::int32_t kind, std::string_view body, std::uintptr_t context) {
    runtime.arrive(context, id, kind, body.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(body.data()),
                   static_cast<std::int64_t>(body.size()));
}

// Looks only at direct children of the base directory and skips entries that are not directories,
// such as the main socket.
std::size_t RuntimeBench::setupDirectories() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) n += entry.is_directory() ? 1 : 0;
    return n;
}

}  // namespace velthor::sshagent::testing
