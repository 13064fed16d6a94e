/*
 * Turns log calls into single lines and hands them to a sink. A logger uses its own sink if it was
 * given one, else the one in a process-wide slot, else a default that tries the local syslog
 * socket and falls back to a private file. The file is shared between processes, which coordinate
 * through a lock on the file and rotate it when it is full. Sinks do not throw: a line that cannot
 * be formatted or delivered is dropped. Methods ending in Locked expect the caller to hold the
 * sink's mutex.
 */
#include "platform/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/user_directories.hpp"

namespace velthor::platform {
namespace {

// A null sink stands for the default one; the mutex guards the pointer only, not the writing of
// lines.
struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

// Built on first use, so code that logs during static initialization finds it ready.
SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

// Built once, when first needed, so the log directory is settled at that moment. logSink calls
// this while holding the slot's mutex, so nothing run from here may log through the slot.
std::shared_ptr<LogSink> defaultSink() {
    static const std::shared_ptr<LogSink> sink =
        std::make_shared<SystemLogSink>(std::string(SyslogSink::defaultSocketPath), defaultLogFileDirectory());
    return sink;
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::error: return LOG_ERR;
    }
    // Reached only by a value outside the enumeration, which is then reported as an error.
    return LOG_ERR;
}

// The local time now in strftime(3)'s `format`; empty when it cannot be read.
std::string localTimeNow(const char* format) {
    char stamp[40] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined,
    // hence the reset to an empty string.
    if (::localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, format, &local) == 0) {
        stamp[0] = '\0';
    }
    return stamp;
}

// "<PRI>Mmm dd hh:mm:ss velthor[pid]: category: message" (the BSD syslog line that
// syslog(3) sends; the time stamp is local time).
std::string syslogLine(LogLevel level, std::string_view category, std::string_view message) {
    std::string line;
    line.reserve(64 + category.size() + message.size());
    line += '<';
    // Facility and severity share one number: LOG_USER is 8 and LOG_INFO is 6, so an info line
    // starts with "<14>" and an error line, with LOG_ERR 3, with "<11>".
    line += std::to_string(LOG_USER | syslogPriority(level));
    line += '>';
    line += localTimeNow("%h %e %T");
    line += " velthor[";
    line += std::to_string(::getpid());
    line += "]: ";
    line += category;
    line += ": ";
    line += message;
    return line;
}

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::error: return "error";
    }
    return "error";
}

// "YYYY-MM-DDThh:mm:ss+hhmm velthor[pid] level category: message\n", one line:
// a line break inside the message would start a line the program never wrote.
std::string fileLine(LogLevel level, std::string_view category, std::string_view message) {
    std::string line;
    line.reserve(64 + category.size() + message.size());
    line += localTimeNow("%FT%T%z");
    line += " velthor[";
    line += std::to_string(::getpid());
    line += "] ";
    line += levelName(level);
    line += ' ';
    line += category;
    line += ": ";
    for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

// A file or directory this process may keep its log in: of this user, with
// no permission for anyone else.
bool privateToUs(const struct stat& info) noexcept {
    // Mode 0700 passes; 0750 leaves 050 after the mask and fails.
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool sameFile(const struct stat& one, const struct stat& other) noexcept {
    // Inode numbers are unique only within one file system, so the device has to match too.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

SyslogSink::SyslogSink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SyslogSink::~SyslogSink() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

// Drops any old socket first, so on return socket_ is either newly connected or -1.
bool SyslogSink::connectLocked() noexcept {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must stay below the field's, so that the zeroed address still ends the copied path
    // with a zero byte.
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    socket_ = fd;
    return true;
}

void SyslogSink::write(LogLevel level, std::string_view /*subsystem*/, std::string_view category,
                       std::string_view message) noexcept {
    deliver(level, category, message);
}

// The first attempt uses the socket at hand, the second always connects anew. If the syslog daemon
// was restarted, the old socket fails with ECONNREFUSED, and the same line then goes out over the
// new one. The result tells SystemLogSink whether the file is needed.
bool SyslogSink::deliver(LogLevel level, std::string_view category, std::string_view message) noexcept {
    std::string line;
    try {
        line = syslogLine(level, category, message);
    } catch (const std::bad_alloc&) {
        return false;  // out of memory: the line is lost
    }
    // Taken after formatting, so threads wait for one another only while sending.
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((socket_ < 0 || attempt > 0) && !connectLocked()) {
            return false;
        }
        if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) {
            return false;  // too long, or no buffer space
        }
    }
    return false;
}

FileLogSink::FileLogSink(std::string directory, std::string fileName, std::size_t maximumBytes)
    : directory_(std::move(directory)), fileName_(std::move(fileName)), maximumBytes_(maximumBytes) {}

FileLogSink::~FileLogSink() {
    // Takes no lock: no other thread may still be using the sink when it is destroyed.
    closeFileLocked();
    if (directoryFd_ >= 0) {
        ::close(directoryFd_);
    }
}

void FileLogSink::closeFileLocked() noexcept {
    if (fileFd_ >= 0) {
        ::close(fileFd_);
        fileFd_ = -1;
    }
}

// Once opened, the directory is kept for the life of the sink. A failure is not remembered, so the
// next line tries again.
bool FileLogSink::openDirectoryLocked() noexcept {
    if (directoryFd_ >= 0) {
        return true;
    }
    // A relative path would depend on the current directory, and a slash in the file name could
    // lead out of the checked directory.
    if (directory_.empty() || directory_.front() != '/' || fileName_.empty() ||
        fileName_.find('/') != std::string::npos) {
        return false;
    }
    try {
        createDirectories(directory_, 0700);
    } catch (const FileError&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;  // a symbolic link fails here with ELOOP or ENOTDIR
    }
    // The checks are made on the open descriptor, not the path, so they hold for the very
    // directory that later openat and renameat calls use.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || !privateToUs(info)) {
        ::close(fd);
        return false;
    }
    directoryFd_ = fd;
    return true;
}

bool FileLogSink::openFileLocked() noexcept {
    closeFileLocked();
    const int fd = ::openat(directoryFd_, fileName_.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // A link count other than 1 means the file also has a name elsewhere, or has lost its only
    // one. A file of ours with wider permissions is narrowed to 0600 rather than refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1 ||
        ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return false;
    }
    fileFd_ = fd;
    return true;
}

// Under the file's lock: the file this process holds open must still be the
// one at the path (another process may have rotated it), and the line must
// fit within the bound, else the file moves to "<name>.1" first.
bool FileLogSink::appendLocked(std::string_view line) noexcept {
    // Three attempts cover the longest usual course: the first finds the file rotated by another
    // process, the second finds the new one full and moves it, the third writes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (fileFd_ < 0 && !openFileLocked()) {
            return false;
        }
        // Waits for other processes using the file. The paths below that close the descriptor
        // release the lock with it.
        if (::flock(fileFd_, LOCK_EX) != 0) {
            closeFileLocked();
            return false;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fileFd_, &held) != 0 ||
            ::fstatat(directoryFd_, fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named)) {
            closeFileLocked();  // rotated or removed by someone else: open the file now at the path
            continue;
        }
        // An empty file takes a line of any length; otherwise a line longer than the bound would
        // rotate for ever. With a bound of 1000 and 950 bytes held, a line of 50 still fits and
        // one of 60 moves the file.
        if (held.st_size > 0 && static_cast<std::size_t>(held.st_size) + line.size() > maximumBytes_) {
            std::string older;
            try {
                older = fileName_ + ".1";
            } catch (const std::bad_alloc&) {
                closeFileLocked();
                return false;
            }
            // The rename replaces an earlier ".1", so at most one older file is kept. A process
            // waiting for the lock then finds that its file is no longer the one at the path and
            // opens the new one.
            const bool moved = ::renameat(directoryFd_, fileName_.c_str(), directoryFd_, older.c_str()) == 0;
            closeFileLocked();
            if (!moved) {
                return false;
            }
            continue;
        }
        std::size_t written = 0;
        // write may take only part of the line; the lock keeps other processes' lines from landing
        // between the parts.
        while (written < line.size()) {
            const ssize_t result = ::write(fileFd_, line.data() + written, line.size() - written);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                break;
            }
            written += static_cast<std::size_t>(result);
        }
        ::flock(fileFd_, LOCK_UN);
        return written == line.size();
    }
    return false;
}

void FileLogSink::write(LogLevel level, std::string_view /*subsystem*/, std::string_view category,
                        std::string_view message) noexcept {
    std::string line;
    try {
        line = fileLine(level, category, message);
    } catch (const std::bad_alloc&) {
        return;  // out of memory: the line is lost
    }
    std::lock_guard lock(mutex_);
    if (openDirectoryLocked()) {
        appendLocked(line);
    }
}

SystemLogSink::SystemLogSink(std::string socketPath, std::string fileDirectory)
    : syslog_(std::move(socketPath)), file_(std::move(fileDirectory)) {}

void SystemLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) noexcept {
    // The file is written only when syslog did not take the line, so a line does not appear in
    // both.
    if (!syslog_.deliver(level, category, message)) {
        file_.write(level, subsystem, category, message);
    }
}

std::string defaultLogFileDirectory() noexcept {
    try {
        return (UserDirectories::fromProcess().stateDirectory() / "velthor").string();
    } catch (const FileError&) {
        // The empty name makes FileLogSink refuse to open a directory, which turns the fallback
        // off.
        return {};  // no home directory: no log file
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void CapturingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) noexcept {
    try {
        std::lock_guard lock(mutex_);
        // The views are only good during the call, so the texts are copied.
        lines_.push_back(Line{level, std::string(subsystem), std::string(category), std::string(message)});
    } catch (...) {
        // Out of memory: a test sink may drop the line.
    }
}

std::vector<CapturingLogSink::Line> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which stays unchanged while other threads go on logging.
    return lines_;
}

// The caller shares ownership, so the sink stays alive through a write even if another thread
// replaces it meanwhile.
std::shared_ptr<LogSink> logSink() {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    return slot.sink ? slot.sink : defaultSink();
}

// A null sink brings back the default. The replaced sink may be destroyed here with the mutex
// held, so its destructor must not log through the slot.
void setLogSink(std::shared_ptr<LogSink> sink) {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(sink);
}

// The previous sink may be null, in which case the destructor restores the default.
ScopedLogSink::ScopedLogSink(std::shared_ptr<LogSink> sink) {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    previous_ = std::exchange(slot.sink, std::move(sink));
}

// Scopes must end in the reverse order of their creation: if an outer one ends first, the inner
// one later puts the outer's sink back.
ScopedLogSink::~ScopedLogSink() { setLogSink(std::move(previous_)); }

// Leaves sink_ null, so the logger looks up the slot for each line and follows later changes by
// setLogSink.
Logger::Logger(std::string_view category, std::string_view subsystem)
    : subsystem_(subsystem), category_(category) {}

Logger::Logger(std::string_view category, std::string_view subsystem, std::shared_ptr<LogSink> sink)
    : subsystem_(subsystem), category_(category), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    // The local copy keeps the sink alive until the write returns.
    auto sink = sink_ ? sink_ : logSink();
    sink->write(level, subsystem_, category_, message);
}

}  // namespace velthor::platform
