#pragma once
// System log by subsystem and category: syslog(3) with ident "velthor" (a
// private log file where no log daemon takes the line), or a sink injected by
// tests.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velthor::platform {

inline constexpr std::string_view kLogSubsystem = "me.qlx.velthor";
inline constexpr std::string_view kLogCategoryCore = "core";
inline constexpr std::string_view kLogCategoryRealm = "realm";
inline constexpr std::string_view kLogCategoryActivity = "activity";

enum class LogLevel { debug, info, error };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                       std::string_view message) noexcept = 0;
};

// The system log, as syslog(3) writes it: one datagram per line to the local
// syslog socket ("/dev/log" unless another path is given, which tests do), in the
// form "<PRI>Mmm dd hh:mm:ss velthor[pid]: <category>: <message>", facility user.
// The line is built by plain concatenation: no text is ever a format. A socket
// that is missing or refuses the line loses it (the call never fails); a socket
// that went away (the log daemon restarted) is reconnected once per line.
class SyslogSink final : public LogSink {
public:
    static constexpr std::string_view defaultSocketPath = "/dev/log";

    explicit SyslogSink(std::string socketPath = std::string(defaultSocketPath));
    ~SyslogSink() override;
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) noexcept override;
    // The same, answering whether the log daemon took the line: false when the
    // socket is missing, nobody listens on it, or it refused the line.
    bool deliver(LogLevel level, std::string_view category, std::string_view message) noexcept;

private:
    bool connectLocked() noexcept;

    std::string socketPath_;
    std::mutex mutex_;
    int socket_ = -1;  // guarded by mutex_
};

// A log file of this user: lines appended to <directory>/<file name>, one
// line each, "YYYY-MM-DDThh:mm:ss+hhmm velthor[pid] <level> <category>: <message>"
// (local time; line breaks in the message become blanks). A line that would
// take the file past `maximumBytes` first moves it to "<file name>.1",
// replacing the older one, so the two together stay within twice the bound.
// The directory is created 0700 when missing; the directory and the file are
// opened without following a symbolic link, must belong to this user, and the
// file is 0600 and has no other link. Several processes may share the file:
// each line is written under an exclusive flock(2), after a look at whether
// another process rotated the file in between. A directory or file that fails
// a check, or any failure to write, loses the line (the call never fails).
class FileLogSink final : public LogSink {
public:
    static constexpr std::string_view defaultFileName = "velthor.log";
    static constexpr std::size_t defaultMaximumBytes = std::size_t{1} << 20;

    explicit FileLogSink(std::string directory, std::string fileName = std::string(defaultFileName),
                         std::size_t maximumBytes = defaultMaximumBytes);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) noexcept override;

private:
    bool openDirectoryLocked() noexcept;
    bool openFileLocked() noexcept;
    bool appendLocked(std::string_view line) noexcept;
    void closeFileLocked() noexcept;

    std::string directory_;
    std::string fileName_;
    std::size_t maximumBytes_;
    std::mutex mutex_;
    int directoryFd_ = -1;  // guarded by mutex_
    int fileFd_ = -1;       // guarded by mutex_
};

// The process's system log: each line goes to the syslog socket, and a line
// that the log daemon does not take (no socket at the path, as on a machine
// without a log daemon, or nobody listening) goes to the log file instead.
class SystemLogSink final : public LogSink {
public:
    SystemLogSink(std::string socketPath, std::string fileDirectory);

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) noexcept override;

private:
    SyslogSink syslog_;
    FileLogSink file_;
};

// The log file's directory: <state home>/velthor, the state home being
// $XDG_STATE_HOME when it is absolute, else <home>/.local/state. Empty when
// there is no home directory to resolve it from.
std::string defaultLogFileDirectory() noexcept;

// Keeps every line in memory (thread-safe), for tests.
class CapturingLogSink final : public LogSink {
public:
    struct Line {
        LogLevel level;
        std::string subsystem;
        std::string category;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) noexcept override;
    std::vector<Line> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// The process-wide sink (a SystemLogSink on "/dev/log" and the default log
// file directory until replaced). Setting nullptr restores it.
std::shared_ptr<LogSink> logSink();
void setLogSink(std::shared_ptr<LogSink> sink);

// Installs a sink for its lifetime and puts the previous one back afterwards.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::shared_ptr<LogSink> sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<LogSink> previous_;
};

// Takes already formatted text: callers format what is safe to log and never pass
// key material, tokens or item values.
class Logger {
public:
    // Writes to the process-wide sink as it is at the time of each call.
    explicit Logger(std::string_view category, std::string_view subsystem = kLogSubsystem);
    // Writes to the given sink only.
    Logger(std::string_view category, std::string_view subsystem, std::shared_ptr<LogSink> sink);

    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void log(LogLevel level, std::string_view message) const;

    const std::string& category() const noexcept { return category_; }
    const std::string& subsystem() const noexcept { return subsystem_; }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;  // null: the process-wide sink
};

}  // namespace velthor::platform
