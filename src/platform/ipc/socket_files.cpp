/*
 * Keeps a fixed table of socket files in static storage, so that a signal handler can read it
 * without locks or allocation. Recording claims a slot, fills it and then raises the published
 * count; removal walks the published slots and unlinks only files that still match. The
 * termination handler runs that removal, then puts back the default action and raises the signal
 * again.
 */
#include "platform/ipc/socket_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace velthor::platform::ipc {

namespace {

struct OwnSocketFile {
    char path[sizeof(sockaddr_un::sun_path)];
    dev_t device;
    ino_t inode;
};

// Entries are written before the count that publishes them, and never again;
// a handler reads only published entries.
std::array<OwnSocketFile, maximumOwnSocketFiles> ownSocketFiles{};
std::atomic<std::size_t> ownSocketFileCount{0};
std::atomic<std::size_t> ownSocketFileSlots{0};

// The signal is blocked while its own handler runs, so the raised one stays pending and ends the
// process once this returns.
void removeAndEndBySignal(int signal) {
    removeOwnSocketFiles();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    ::raise(signal);
}

}  // namespace

void rememberOwnSocketFile(const std::filesystem::path& path) noexcept {
    const std::string& text = path.native();
    struct stat info {};
    if (text.size() >= sizeof(OwnSocketFile::path) || ::lstat(text.c_str(), &info) != 0) return;
    // Each caller gets a slot of its own; once the table is full, further files go unrecorded.
    const std::size_t slot = ownSocketFileSlots.fetch_add(1);
    if (slot >= maximumOwnSocketFiles) return;
    OwnSocketFile& entry = ownSocketFiles[slot];
    std::memcpy(entry.path, text.c_str(), text.size() + 1);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    // Publishes the slots in order: a later slot waits for the earlier ones.
    std::size_t expected = slot;
    while (!ownSocketFileCount.compare_exchange_weak(expected, slot + 1, std::memory_order_release)) expected = slot;
}

void removeOwnSocketFiles() noexcept {
    const std::size_t count = ownSocketFileCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        const OwnSocketFile& entry = ownSocketFiles[i];
        struct stat info {};
        if (::lstat(entry.path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == entry.device &&
            info.st_ino == entry.inode) {
            ::unlink(entry.path);
        }
    }
}

void removeOwnSocketFilesOnTermination() noexcept {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        // An ignored signal stays ignored, as nohup arranges for SIGHUP.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = removeAndEndBySignal;
        sigemptyset(&handler.sa_mask);
        // Blocks all three during the handler, so a second one cannot interrupt the removal.
        for (int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handler.sa_mask, other);
        ::sigaction(signal, &handler, nullptr);
    }
}

}  // namespace velthor::platform::ipc
