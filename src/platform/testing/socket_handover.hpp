#pragma once
// Test helper: service sockets handed to a program the way the service manager
// hands them over. Each service's socket is bound and listening in the runtime
// directory (created 0700 when missing) before the program starts, so that a
// client may connect at once: its connection waits in the backlog until the
// program accepts. Header-only, for test executables.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/ipc/unix_socket.hpp"

namespace velthor::platform::testing {

struct HandedOverSockets {
    // Ours until the program has started; dropping them leaves the program the only holder.
    std::vector<FileDescriptor> sockets;
    // (ours, the program's number): 3, 4, ... in the order of the names.
    std::vector<std::pair<int, int>> descriptors;
    // "LISTEN_FDS=<count>" and "LISTEN_FDNAMES=<name>:<name>..."; the program's
    // LISTEN_PID is its own (a shell that execs it can say so: LISTEN_PID=$$).
    std::vector<std::string> environment;
};

inline HandedOverSockets handOverServiceSockets(const std::filesystem::path& runtimeDirectory,
                                                const std::vector<std::string>& names) {
    std::filesystem::create_directories(runtimeDirectory);
    ::chmod(runtimeDirectory.c_str(), 0700);
    HandedOverSockets handed;
    std::string joined;
    for (const auto& name : names) {
        // Moved above the numbers the child gets, so that no placement overwrites another.
        const FileDescriptor bound = ipc::bindServiceSocket(runtimeDirectory, name);
        handed.sockets.emplace_back(::fcntl(bound.get(), F_DUPFD_CLOEXEC, 100));
        handed.descriptors.emplace_back(handed.sockets.back().get(), static_cast<int>(3 + handed.descriptors.size()));
        joined += (joined.empty() ? "" : ":") + name;
    }
    handed.environment = {"LISTEN_FDS=" + std::to_string(names.size()), "LISTEN_FDNAMES=" + joined};
    return handed;
}

}  // namespace velthor::platform::testing
