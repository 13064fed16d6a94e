/*
 * Ties a descriptor to the lifetime of an object, with -1 as the empty state. Destruction and move
 * assignment both close through reset(), which skips an empty object.
 */
#pragma once
// Owning POSIX file descriptor: closed exactly once, movable, not copyable.

#include <unistd.h>

#include <utility>

namespace velthor::platform {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing; from here on the caller must close the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports close(2)'s result (0, or -1 with errno set).
    int close() noexcept {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        // Cleared even when close(2) fails, because Linux has freed the number by then and another
        // open may already have reused it.
        fd_ = -1;
        return result;
    }

private:
    int fd_ = -1;
};

}  // namespace velthor::platform
