#pragma once
// Per-user base directories (home, XDG data, config, runtime) as an injectable value.

#include <filesystem>
#include <optional>
#include <string>

namespace velthor::platform {

struct UserDirectories {
    // Raw values as the process found them; the resolvers below apply the rules.
    std::optional<std::string> home;           // $HOME, else the password database
    std::optional<std::string> xdgDataHome;    // $XDG_DATA_HOME
    std::optional<std::string> xdgConfigHome;  // $XDG_CONFIG_HOME
    std::optional<std::string> xdgStateHome;   // $XDG_STATE_HOME
    std::optional<std::string> xdgRuntimeDir;  // $XDG_RUNTIME_DIR
    // Parent of the fallback runtime directory; never taken from $TMPDIR.
    std::filesystem::path temporaryDirectory{"/tmp"};

    // Reads the process environment and, when $HOME is unusable, the password database.
    static UserDirectories fromProcess();

    // The home directory; FileError(noHomeDirectory) when there is no absolute one.
    std::filesystem::path homeDirectory() const;
    // $XDG_DATA_HOME when absolute, else <home>/.local/share.
    std::filesystem::path dataDirectory() const;
    // $XDG_CONFIG_HOME when absolute, else <home>/.config.
    std::filesystem::path configDirectory() const;
    // $XDG_STATE_HOME when absolute, else <home>/.local/state.
    std::filesystem::path stateDirectory() const;
};

}  // namespace velthor::platform
