/*
 * Makes the app start at login by keeping a desktop entry in the autostart folder of the user's
 * configuration directory, and reads that file back to tell the status. No status is cached: the
 * file is the only record, so edits made outside the app show up in the next call. Registration
 * and status both build the Exec text with execValue, and an entry counts as the app's own only
 * when the two texts are identical. Changing the escaping therefore makes entries whose text it
 * alters look unregistered.
 */
#include "app/settings/login_item_autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"

namespace velthor::app::settings {

const char* errorText(AutostartErrorCode code) noexcept {
    switch (code) {
    case AutostartErrorCode::invalidPath:
        return "The app's path cannot be written into a login item.";
    case AutostartErrorCode::noDirectory:
        return "There is no configuration folder for the login item.";
    case AutostartErrorCode::io:
        return "The login item could not be written or removed.";
    }
    return "The login item failed.";
}

namespace {

constexpr std::size_t kMaximumEntryBytes = 64 * 1024;

// The results of status(). Not found concerns the program file, unavailable means that the entry
// could not be looked up, and a missing entry is simply not registered.
constexpr int statusNotRegistered = 0;
constexpr int statusEnabled = 1;
constexpr int statusRequiresApproval = 2;
constexpr int statusNotFound = 3;
constexpr int statusUnavailable = 4;

// Accepts absolute UTF-8 paths without control characters. A newline in the path would end the
// Exec line early and let the rest be read as another key.
bool writablePath(const std::string& text) {
    if (text.empty() || text.front() != '/' || !base::isValidUtf8(text)) return false;
    // Read as unsigned so that the bytes of multi-byte characters, 0x80 and above, do not turn
    // negative and fall under the 0x20 limit.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The defaults stand for absent keys: no command, not hidden and not disabled.
struct EntryKeys {
    std::optional<std::string> exec;
    bool hidden = false;
    bool autostartDisabled = false;
};

// The keys of the [Desktop Entry] group that decide the status.
EntryKeys readKeys(std::string_view text) {
    EntryKeys keys;
    bool inMainGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; the rest then becomes empty and the loop ends after
        // this line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Other groups can carry an Exec key of their own, so keys count only under this exact
            // header.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // A repeated key overrides the earlier one. The flags react only to the exact words true
        // and false, so any other value leaves the entry switched on.
        if (key == "Exec") keys.exec = std::string(value);
        if (key == "Hidden") keys.hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") keys.autostartDisabled = value == "false";
    }
    return keys;
}

}  // namespace

AutostartEntry::AutostartEntry(std::optional<std::filesystem::path> configDirectory, std::filesystem::path executable,
                               std::string name)
    : configDirectory_(std::move(configDirectory)), executable_(std::move(executable)), name_(std::move(name)) {}

AutostartEntry AutostartEntry::forUser(const platform::UserDirectories& directories,
                                       std::filesystem::path executable) {
    std::optional<std::filesystem::path> config;
    // Without a configuration directory the entry is still built: status then reports unavailable,
    // and registering or removing throws noDirectory.
    try {
        config = directories.configDirectory();
    } catch (const platform::FileError&) {
    }
    return AutostartEntry(std::move(config), std::move(executable));
}

std::filesystem::path AutostartEntry::file() const {
    // An empty path means that there is no directory; the callers here check for that before using
    // the result.
    if (!configDirectory_) return {};
    return *configDirectory_ / "autostart" / (name_ + ".desktop");
}

std::string AutostartEntry::execValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    if (!writablePath(path)) throw AutostartError(AutostartErrorCode::invalidPath);
    std::string quoted = "\"";
    // First pass: quoting for the command line, where these four characters need a backslash
    // inside double quotes. A path /opt/a$b becomes "/opt/a\$b".
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    // Second pass: escaping for the desktop file's string value, which must also cover the
    // backslashes just added. The example becomes "/opt/a\\$b", and a single backslash in the path
    // ends up as four. A percent sign is doubled because alone it would start a field code.
    for (char c : quoted) {
        if (c == '\\') value.push_back('\\');
        if (c == '%') value.push_back('%');
        value.push_back(c);
    }
    return value;
}

std::string AutostartEntry::desktopEntry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velthor\n"
           "Comment=Approves your agents' access to your secrets\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

int AutostartEntry::status() const {
    struct stat program {};
    // Checked first, so a missing program is reported even when there is no configuration
    // directory. Directories can also pass the X_OK test, hence the regular file check.
    if (executable_.empty() || ::stat(executable_.c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        ::access(executable_.c_str(), X_OK) != 0) {
        return statusNotFound;
    }
    if (!configDirectory_) return statusUnavailable;
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = platform::readFile(file(), kMaximumEntryBytes);
    } catch (const platform::FileError&) {
        return statusUnavailable;
    }
    // No file is an ordinary answer here, unlike a failed read, which leaves the status unknown.
    if (!bytes) return statusNotRegistered;
    const EntryKeys keys = readKeys(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    std::string ours;
    try {
        ours = execValue(executable_);
    } catch (const AutostartError&) {
        // registerItem refuses such a path with the same check, so no entry can have been written
        // for it.
        return statusNotRegistered;
    }
    // An entry that starts another path, such as the one from before the app was moved, does not
    // count as ours.
    if (keys.exec != ours) return statusNotRegistered;
    if (keys.hidden || keys.autostartDisabled) return statusRequiresApproval;
    return statusEnabled;
}

void AutostartEntry::registerItem() const {
    if (!configDirectory_) throw AutostartError(AutostartErrorCode::noDirectory);
    // Built before the disk is touched, so an invalid path throws without leaving a new folder
    // behind. The text also sets the enabled key to true, so registering again switches a disabled
    // entry back on.
    const std::string text = desktopEntry(executable_);
    try {
        platform::createDirectories(file().parent_path(), 0700);
        // Replaces the file in one step, so a reader at login does not meet a half-written entry.
        platform::writeFileAtomically(file(), text, platform::AtomicWriteOptions{.mode = 0644, .beforeRename = {}});
    } catch (const platform::FileError& failure) {
        throw AutostartError(AutostartErrorCode::io, "errno " + std::to_string(failure.systemError()));
    }
}

void AutostartEntry::unregisterItem() const {
    if (!configDirectory_) throw AutostartError(AutostartErrorCode::noDirectory);
    try {
        // Removes the entry by its name, whatever program its Exec line starts.
        platform::removeFile(file());
    } catch (const platform::FileError& failure) {
        throw AutostartError(AutostartErrorCode::io, "errno " + std::to_string(failure.systemError()));
    }
}

}  // namespace velthor::app::settings
