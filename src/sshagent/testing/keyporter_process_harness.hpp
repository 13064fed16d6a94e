#pragma once
// The real `keyporter` program of the build tree's bundle against a stand-in
// core: the core's listener (with its peer check of the bundle's keyporter) on
// a thread of its own, answering the "ssh" domain as the SSH core controller
// does with one Ed25519 vault key that it lists and signs with. No setup is
// ever waiting. Built into the test executable only; this header stays free
// of Asio so that the tests including it compile cheaply.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.hpp"

namespace velthor::sshagent::testing {

class KeyporterProcessHarness {
public:
    // Makes a private runtime directory, starts the stand-in core and the
    // program, and waits (up to 10 s) for the agent socket.
    KeyporterProcessHarness();
    ~KeyporterProcessHarness();
    KeyporterProcessHarness(const KeyporterProcessHarness&) = delete;
    KeyporterProcessHarness& operator=(const KeyporterProcessHarness&) = delete;

    // The temporary directory (mode 0700) that is HOME and XDG_RUNTIME_DIR.
    const std::filesystem::path& directory() const noexcept;
    // The agent socket; it exists once the constructor returned, unless the
    // program did not start.
    std::filesystem::path socket() const;
    // The vault key's public-key blob and its OpenSSH text "ssh-ed25519 <base64>".
    base::Bytes keyBlob() const;
    std::string publicKeyText() const;
    // How many sign requests the stand-in core received so far.
    int signs() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> runShell(const std::string& command);

}  // namespace velthor::sshagent::testing
