// The process's server table and the exported C functions.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "sshagent/bridge/velthor_ssh_wire.h"
#include "sshagent/bridge/wirebridge.hpp"

namespace velthor::sshagent::bridge {

// State of one server, shared by the table and the thread that serves it; the shared_ptr keeps it
// alive until both have let go. The mutex guards `finished`, which the thread sets as its last
// step and which Stop and the destructor wait for. The thread is detached, so this flag takes the
// place of a join.
struct ServerTable::Server {
    Server(Registry& registry, RequestFunction request, CancelFunction cancel)
        : backend(registry, std::move(request), std::move(cancel)) {}
    Backend backend;
    Context context;
    std::unique_ptr<server::Listener> listener;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

ServerTable& ServerTable::shared() {
    // Lives as long as the process: servers' threads may still be running at exit.
    static ServerTable* const table = new ServerTable(Registry::shared());
    return *table;
}

ServerTable::~ServerTable() {
    std::map<std::uint64_t, std::shared_ptr<Server>> servers;
    {
        std::lock_guard lock(mutex_);
        // Takes the servers out under the lock and waits without it. The wait below also ensures
        // that no serving loop still uses registry_ once the destructor returns.
        servers.swap(servers_);
    }
    for (const auto& entry : servers) {
        const auto& server = entry.second;
        server->context.cancel();
        std::unique_lock lock(server->mutex);
        server->done.wait(lock, [&] { return server->finished; });
    }
}

// The socket is opened before a handle is given out, so a nonzero handle means that the server is
// already listening. Bad arguments and each failure handled below give 0.
std::uint64_t ServerTable::Start(std::string_view path, RequestFunction request, CancelFunction cancel) {
    if (!request || !cancel || path.empty() || path.size() > 1024 || path.find('\0') != std::string_view::npos)
        return 0;
    const auto server = std::make_shared<Server>(registry_, std::move(request), std::move(cancel));
    try {
        server->listener = server::Listen(path);
    } catch (const server::AgentError&) {
        return 0;
    }
    std::uint64_t handle = 0;
    {
        std::lock_guard lock(mutex_);
        // Handles count up from next_ + 1 and are not reused. At the largest value no more are
        // given out, since another increment would wrap to 0, the failure value.
        if (next_ != std::numeric_limits<std::uint64_t>::max()) {
            handle = ++next_;
            servers_.emplace(handle, server);
        }
    }
    // Captures the shared_ptr by value, so the mutex and condition variable still exist while this
    // thread unlocks, even if Stop has already erased the table entry.
    auto serve = [server] {
        try {
            server::ServeListener(server->context, *server->listener, server->backend);
        } catch (const server::AgentError&) {
            // The accept loop failed; the server ends like a stopped one.
        }
        // Needed when the accept loop failed by itself, because then nobody has cancelled the
        // context yet. The listener is closed before `finished` is set, so a returning Stop finds
        // that done. The table entry stays until Stop is called for the handle.
        server->context.cancel();
        server->listener->close();
        std::lock_guard lock(server->mutex);
        server->finished = true;
        server->done.notify_all();
    };
    if (handle != 0) {
        try {
            std::thread(serve).detach();
            return handle;
        } catch (const std::system_error&) {
            // No thread was started, so nothing would ever set `finished`; the entry must go, and
            // the code below closes the listener.
            std::lock_guard lock(mutex_);
            servers_.erase(handle);
        }
    }
    server->context.cancel();
    server->listener->close();
    return 0;
}

// Waits without the table lock, so other servers can start and stop meanwhile. The entry is erased
// last: a second Stop for the same handle during the wait still finds it and waits too, and its
// own erase then removes nothing.
void ServerTable::Stop(std::uint64_t handle) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(mutex_);
        const auto found = servers_.find(handle);
        if (found == servers_.end()) return;
        server = found->second;
    }
    server->context.cancel();
    {
        std::unique_lock lock(server->mutex);
        server->done.wait(lock, [&] { return server->finished; });
    }
    std::lock_guard lock(mutex_);
    servers_.erase(handle);
}

}  // namespace velthor::sshagent::bridge

namespace wb = velthor::sshagent::bridge;

extern "C" uint64_t VelthorWireStart(const uint8_t* path, int64_t length, uintptr_t context,
                                     VelthorWireRequestCallback onRequest, VelthorWireCancelCallback onCancel) {
    if (onRequest == nullptr || onCancel == nullptr || path == nullptr || length < 1 || length > 1024) return 0;
    try {
        const std::string_view text(reinterpret_cast<const char*>(path), static_cast<std::size_t>(length));
        auto request = [onRequest, context](std::uint64_t id, wb::RequestKind kind, wb::ByteView payload) {
            // The callback gets a C copy that lives only for the call.
            std::uint8_t* copy = nullptr;
            // A list request has no payload, so its callback gets a null pointer and length 0.
            if (!payload.empty()) {
                copy = static_cast<std::uint8_t*>(std::malloc(payload.size()));
                // Registry::Call filed the request before calling this function, so the completion
                // finds it, and Call fails with status 1 as soon as it begins to wait.
                if (copy == nullptr) {
                    // Not handed over: the request fails at once.
                    wb::Registry::shared().Complete(id, 1, {});
                    return;
                }
                std::memcpy(copy, payload.data(), payload.size());
            }
            onRequest(context, id, static_cast<int32_t>(kind), copy, static_cast<int64_t>(payload.size()));
            if (copy != nullptr) {
                // The copy may hold the data to be signed, so it is overwritten before the memory
                // goes back to the heap.
                velthor::base::secureWipe(copy, payload.size());
                std::free(copy);
            }
        };
        auto cancel = [onCancel, context](std::uint64_t id) { onCancel(context, id); };
        return wb::ServerTable::shared().Start(text, std::move(request), std::move(cancel));
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" void VelthorWireStop(uint64_t handle) { wb::ServerTable::shared().Stop(handle); }

extern "C" int32_t VelthorWireComplete(uint64_t id, int32_t status, const uint8_t* bytes, int64_t length) {
    // A negative length becomes a huge unsigned number, -1 for example 18446744073709551615, so
    // the one comparison with the limit catches it too. The pending request is then failed at once
    // and its connection does not go on waiting.
    const auto size = static_cast<uint64_t>(length);
    try {
        if (size > wb::completionLimit || (length > 0 && bytes == nullptr)) {
            wb::Registry::shared().Complete(id, 1, {});
            return 1;
        }
        // Registry::Complete copies into the request's own wiped buffer.
        const wb::ByteView view(length > 0 ? bytes : nullptr, length > 0 ? static_cast<std::size_t>(length) : 0);
        return wb::Registry::shared().Complete(id, status, view) ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}
