/*
 * Builds a two-level SHA-256: one outer digest takes the resolved bundle path, then for each
 * listed file its relative name and the finished hash of its contents. Files are opened one at a
 * time and handed to hashFile, which owns the descriptor and reads through a fixed buffer, so
 * memory use does not grow with file size. The order of the updates is part of the result. The
 * first failure throws, and no partial text is returned.
 */
#include "platform/service_manager/artifact_identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/hex.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::platform {

namespace {

constexpr std::size_t chunkBytes = 65'536;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

class Digest {
public:
    // The context already has its owner when initialisation fails, so the throw still frees it.
    Digest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is unavailable");
        }
    }
    void update(const void* data, std::size_t size) {
        // Empty input is skipped, so a null pointer with size 0 is not passed to OpenSSL.
        if (size > 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    void update(const std::string& text) { update(text.data(), text.size()); }
    std::array<unsigned char, 32> finish() {
        std::array<unsigned char, 32> out{};
        unsigned int size = 0;
        // No update may follow finalising without a new init, so finish is called once per Digest.
        if (EVP_DigestFinal_ex(context_.get(), out.data(), &size) != 1 || size != out.size()) {
            throw std::runtime_error("SHA-256 failed");
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

[[noreturn]] void unreadable(int error) {
    throw ArtifactIdentityError(ArtifactIdentityErrorCode::unreadable, "artifact file unreadable", error);
}

[[noreturn]] void unavailable() {
    throw ArtifactIdentityError(ArtifactIdentityErrorCode::artifactUnavailable,
                                "artifact file empty or larger than 128 MiB");
}

// Feeds D the relative path and the SHA-256 of the file's contents. The file is
// closed (by its descriptor's owner) before any failure leaves this function.
void hashFile(Digest& digest, const std::string& relative, FileDescriptor file, std::uint64_t maximumFileBytes) {
    Digest content;
    std::uint64_t total = 0;
    std::vector<unsigned char> chunk(chunkBytes);
    for (;;) {
        ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) unreadable(errno);
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // Checked before the chunk is hashed: with a limit of 134,217,728, 2,048 full chunks pass,
        // and one further byte makes 134,217,729 and throws.
        if (total > maximumFileBytes) unavailable();
        content.update(chunk.data(), static_cast<std::size_t>(got));
    }
    if (total == 0) unavailable();
    const auto sum = content.finish();
    // The outer digest is touched only once the contents are complete, and gets 32 bytes for them
    // whatever the file's length.
    digest.update(relative);
    digest.update(sum.data(), sum.size());
}

FileDescriptor openListed(const std::filesystem::path& bundle, const std::string& relative) {
    return FileDescriptor(::open((bundle / relative).c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

std::string artifactIdentity(const std::filesystem::path& bundle, const std::vector<std::string>& required,
                             const std::vector<std::string>& optional, std::uint64_t maximumFileBytes) {
    std::error_code error;
    // weakly_canonical accepts a path whose tail does not exist, so an absent bundle shows up
    // later, when a required file fails to open.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(bundle), error);
    if (error) unreadable(error.value());

    Digest digest;
    digest.update(resolved.lexically_normal().string());
    for (const auto& relative : required) {
        FileDescriptor file = openListed(resolved, relative);
        if (!file) unreadable(errno);
        hashFile(digest, relative, std::move(file), maximumFileBytes);
    }
    for (const auto& relative : optional) {
        FileDescriptor file = openListed(resolved, relative);
        if (!file) {
            // Only absence is tolerated; an existing file that may not be read (EACCES) still
            // throws.
            if (errno == ENOENT) continue;
            unreadable(errno);
        }
        hashFile(digest, relative, std::move(file), maximumFileBytes);
    }
    auto sum = digest.finish();
    std::string text = "sha256:";
    for (unsigned char byte : sum) {
        // High half first: 0x3c gives the digit for 3, then the one for 12.
        text.push_back(base::hexDigit(byte >> 4));
        text.push_back(base::hexDigit(byte & 0x0f));
    }
    return text;
}

}  // namespace velthor::platform
