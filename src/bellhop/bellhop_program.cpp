#include "bellhop/bellhop_program.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "protocol/headless_process.hpp"
#include "protocol/mac_core_connection.hpp"
#include "bellhop/push_content.hpp"
#include "bellhop/realm_notification_service.hpp"
#include "platform/push_inbox.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/user_directories.hpp"

namespace velthor::bellhop {

namespace {

namespace asio = boost::asio;

// Reads `fd` to its end, at most `limit` + 1 bytes (one more tells "too large").
std::optional<std::string> readAllOf(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    while (text.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool writeAllTo(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

int runBellhop(int input, int output) {
    // No core file; bellhop stays dumpable, as the core checks its executable
    // through /proc.
    try {
        protocol::MacHeadlessProcess::disableCoreDumps();
    } catch (const protocol::MacCoreIPCError&) {
        std::fputs("bellhop: cannot turn core files off\n", stderr);
        return kBellhopExitIO;
    }
    // A reader of our output that went away must not kill us before we return.
    std::signal(SIGPIPE, SIG_IGN);
    // The expiry warning is caught from the start: one that comes while the push
    // is still being read is handled as soon as the push is registered.
    asio::io_context context;
    asio::signal_set warnings(context, SIGTERM, SIGINT);
    const auto payload = readAllOf(input, platform::maximumPushPayloadBytes);
    if (!payload) {
        std::fputs("bellhop: cannot read the push\n", stderr);
        return kBellhopExitIO;
    }
    NotificationRequest request;
    try {
        request.content = contentOfPush(*payload);
    } catch (const BellhopPayloadError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return kBellhopExitBadInput;
    }
    request.identifier = "bellhop";

    platform::async::ContinuousClock continuousClock;
    platform::async::WallClock wallClock;
    const auto runtimeDirectory = platform::runtimeDirectoryPath(platform::UserDirectories::fromProcess());
    CorePerform perform = [&continuousClock, runtimeDirectory](
                              Bytes bytes, std::optional<platform::async::Clock::Duration> timeout,
                              protocol::MacCoreClientRole role) -> asio::awaitable<Bytes> {
        co_return co_await protocol::MacCoreConnection::perform(std::move(bytes), timeout, role, runtimeDirectory,
                                                           continuousClock);
    };

    RealmNotificationService service(context.get_executor(), continuousClock, wallClock, std::move(perform));
    std::optional<std::string> delivered;
    service.didReceive(request, [&delivered, &warnings](NotificationContent content) {
        delivered = contentJSON(content) + "\n";
        boost::system::error_code ignored;
        warnings.cancel(ignored);
    });
    warnings.async_wait([&service](const boost::system::error_code& error, int) {
        if (!error) {
            service.serviceExtensionTimeWillExpire();
        }
    });
    // Runs until the delivery has cancelled the signal wait and the push's tasks
    // have ended (the coordinator cancels what is left of them when it delivers).
    context.run();
    if (!delivered) {
        return kBellhopExitIO;
    }
    return writeAllTo(output, *delivered) ? kBellhopExitDelivered : kBellhopExitIO;
}

}  // namespace velthor::bellhop
