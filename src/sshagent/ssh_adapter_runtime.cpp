// The requests of SSH clients: the wire bridge's callbacks and cancellation.
// Forwarding to the core is in ssh_adapter_forward.cpp, the exchange with the
// core in ssh_adapter_exchange.cpp.
#include "sshagent/ssh_adapter_runtime.hpp"

#include "base/base64.hpp"

namespace velthor::sshagent {

std::string setupDirectoryName() {
    const schema::Uuid uuid = schema::Uuid::random();  // named: bytes() refers into it
    const auto& bytes = uuid.bytes();
    return base::encodeBase64URL(base::ByteView(bytes.data(), bytes.size()));
}

std::filesystem::path keyporterSocketPath(const std::filesystem::path& runtimeDirectory) {
    return runtimeDirectory / "keyporter" / "agent.sock";
}

SSHAdapterRuntime::SSHAdapterRuntime(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)), adapterEpoch_(schema::Uuid::random()) {}

SSHAdapterRuntime*& SSHAdapterRuntime::shared() noexcept {
    static SSHAdapterRuntime* instance = nullptr;
    return instance;
}

void SSHAdapterRuntime::handleWireRequest(std::uintptr_t context, std::uint64_t id, std::int32_t kind,
                                          const std::uint8_t* bytes, std::int64_t length) {
    if (SSHAdapterRuntime* runtime = shared()) runtime->arrive(context, id, kind, bytes, length);
}

void SSHAdapterRuntime::handleWireCancel(std::uintptr_t, std::uint64_t id) {
    if (SSHAdapterRuntime* runtime = shared()) runtime->cancelArrived(id);
}

void SSHAdapterRuntime::fail(std::uint64_t id) const { dependencies_.wire.complete(id, 1, nullptr, 0); }

void SSHAdapterRuntime::arrive(std::uintptr_t context, std::uint64_t id, std::int32_t kind,
                               const std::uint8_t* bytes, std::int64_t length) {
    // The cast folds two checks into one: a negative length turns into a number far above the
    // limit. A null pointer is accepted only with length 0.
    if (static_cast<std::uint64_t>(length) > maximumRequestBody || (length != 0 && bytes == nullptr)) {
        fail(id);
        return;
    }
    // The bytes are copied before the callback returns, because the posted step runs later on the
    // actor.
    SecretBytes body = length == 0 ? SecretBytes() : SecretBytes(bytes, static_cast<std::size_t>(length));
    auto step = [this, id, context, kind, body = std::move(body)]() mutable {
        accept(id, static_cast<std::size_t>(context), kind, std::move(body));
    };
    // Posted even when already on the strand, so a request and its cancellation are handled in the
    // order in which they arrived.
    asio::post(strand(), std::move(step));
}

void SSHAdapterRuntime::cancelArrived(std::uint64_t id) {
    asio::post(strand(), [this, id] { cancel(id); });
}

// Sends no completion itself: for a running request the cancelled call throws in `forward`, which
// then fails the id.
void SSHAdapterRuntime::cancel(std::uint64_t id) {
    const auto found = pending_.find(id);
    if (found != pending_.end()) {
        // Copied out first, since erasing the entry destroys the `Pending` that holds the task.
        // The later erase by id in `forward` then finds nothing, which does no harm.
        const platform::async::Task<void> task = found->second.task;
        pending_.erase(found);
        task.cancel();
        return;
    }
    // Kept for a request that may still arrive, when `accept` takes the id out again. Once the set
    // is full, further ids are dropped, which bounds its memory.
    if (cancelled_.size() < maximumRememberedCancellations) cancelled_.insert(id);
}

}  // namespace velthor::sshagent
