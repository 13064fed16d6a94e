#pragma once
// One app per user. The first launch listens on the control socket
// <runtime dir>/me.qlx.velthor.app.control.sock; a later launch finds it live,
// checks the listener (same uid, socket inside our private runtime directory),
// writes "activate\n" and leaves, and the first one opens its main window.
//
// claimSingleInstance answers a PrimaryInstance (we listen) or nothing (the
// running instance was told to activate). Any other failure is thrown as
// SocketError or RuntimeDirectoryError; the caller decides whether to run
// without the control socket.
//
// PrimaryInstance::acceptActivation takes every waiting connection (the
// listening socket is non-blocking; a later launch's liveness probe is one of
// them) and answers true when at least one came from our own uid and said
// "activate" within a second. Anything else (nothing waiting, another uid,
// other bytes, silence) is closed without effect.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_descriptor.hpp"

namespace velthor::app::process {

inline constexpr std::string_view appControlServiceName = "me.qlx.velthor.app.control";

class PrimaryInstance {
public:
    explicit PrimaryInstance(platform::FileDescriptor listener) : listener_(std::move(listener)) {}
    // Becomes readable when a later launch connects.
    int listenDescriptor() const noexcept { return listener_.get(); }
    bool acceptActivation();

private:
    platform::FileDescriptor listener_;
};

std::optional<PrimaryInstance> claimSingleInstance(const std::filesystem::path& runtimeDirectory);

}  // namespace velthor::app::process
