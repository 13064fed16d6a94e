#pragma once
// The app's login item as an XDG autostart entry: the file
// <$XDG_CONFIG_HOME or ~/.config>/autostart/<name>.desktop that the desktop
// session reads at login (XDG Autostart and Desktop Entry specifications).
//
// Status, read from the file system at each call (numbers as the service
// manager's, see macLoginItemStatus):
//   notFound          the app's executable is not an executable regular file
//   unavailable       no configuration directory, or the entry exists but is not
//                     a readable regular file of at most 64 KiB
//   notRegistered     no entry, or an entry that starts another program (an old
//                     place of the app: registering replaces it)
//   requiresApproval  our entry, turned off in the session's settings
//                     (Hidden=true or X-GNOME-Autostart-enabled=false)
//   enabled           our entry, on
// register: writes the entry atomically (0644; the autostart folder made 0700
// when missing). The executable path is quoted and escaped by the Desktop Entry
// rules; a path with control characters is refused (AutostartError(invalidPath))
// rather than written into an Exec line. unregister: removes the entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/typed_error.hpp"
#include "platform/user_directories.hpp"

namespace velthor::app::settings {

enum class AutostartErrorCode {
    invalidPath,  // the executable path cannot be written into an Exec line
    noDirectory,  // no configuration directory to place the entry in
    io,           // writing or removing the entry failed
};
const char* errorText(AutostartErrorCode code) noexcept;
using AutostartError = base::TypedError<AutostartErrorCode>;

inline constexpr std::string_view kAutostartEntryName = "me.qlx.velthor";

class AutostartEntry {
public:
    // `configDirectory` absent: no usable configuration directory.
    AutostartEntry(std::optional<std::filesystem::path> configDirectory, std::filesystem::path executable,
                   std::string name = std::string(kAutostartEntryName));
    static AutostartEntry forUser(const platform::UserDirectories& directories, std::filesystem::path executable);

    // <config>/autostart/<name>.desktop; empty without a configuration directory.
    std::filesystem::path file() const;
    int status() const;
    void registerItem() const;
    void unregisterItem() const;

    // The entry's text for `executable` (AutostartError(invalidPath) for a path
    // with control characters or not absolute).
    static std::string desktopEntry(const std::filesystem::path& executable);
    // The Exec value for one program without arguments: the path in double
    // quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash inside the
    // quotes, then every backslash doubled (the string escape of the file
    // format) and every `%` doubled (field codes).
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::optional<std::filesystem::path> configDirectory_;
    std::filesystem::path executable_;
    std::string name_;
};

}  // namespace velthor::app::settings
