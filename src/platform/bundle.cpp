/*
 * Finds the root of an installed bundle from the path of the running executable and derives the
 * places of its parts and its configuration from that root. Path handling is purely lexical: a
 * Bundle holds only its root and does not check that anything exists there. Reading starts with
 * Bundle::info(), which goes through InfoDictionary::load() to parse(), so file errors and content
 * errors both arrive as BundleError, told apart by their code.
 */
#include "platform/bundle.hpp"

#include "platform/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace velthor::platform {

InfoDictionary InfoDictionary::parse(std::string_view text) {
    // With exceptions off, a syntax error comes back as a discarded value, so one test covers both
    // malformed text and valid JSON of another kind, such as [1].
    auto root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        throw BundleError(BundleErrorCode::infoInvalid, "Info.json is not a JSON object");
    }
    // The document is shared and const, so copies of an InfoDictionary refer to one parsed tree
    // that none of them can change.
    return InfoDictionary(std::make_shared<const nlohmann::json>(std::move(root)));
}

InfoDictionary InfoDictionary::load(const std::filesystem::path& file) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = readFile(file, kMaxInfoFileBytes);
    } catch (const FileError& error) {
        throw BundleError(BundleErrorCode::infoUnreadable, error.what(), error.systemError());
    }
    // An absent file arrives as an empty optional rather than a FileError, so ENOENT is supplied
    // here.
    if (!bytes) throw BundleError(BundleErrorCode::infoUnreadable, file.string() + " does not exist", ENOENT);
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<nlohmann::json> InfoDictionary::value(std::string_view key) const {
    auto found = root_->find(key);
    if (found == root_->end()) return std::nullopt;
    return *found;
}

std::optional<std::string> InfoDictionary::string(std::string_view key) const {
    auto found = root_->find(key);
    if (found == root_->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Bundle::Bundle(std::filesystem::path root) : root_(std::move(root)) {}

Bundle Bundle::containing(const std::filesystem::path& executable) {
    // Normalizing first lets "/opt/velthor/./bin/../bin/Velthor" yield "/opt/velthor/bin".
    // Symbolic links are not resolved.
    auto directory = executable.lexically_normal().parent_path();
    // A relative path would give a root that depends on the working directory, and a path ending
    // in a slash names no file.
    if (executable.is_absolute() && executable.has_filename()) {
        if (directory.filename() == "bin") return Bundle(directory.parent_path());
        // Both directory names must match, since "velthor" alone may be the root itself:
        // "/usr/libexec/velthor/enrollment" gives "/usr".
        if (directory.filename() == "velthor" && directory.parent_path().filename() == "libexec") {
            return Bundle(directory.parent_path().parent_path());
        }
    }
    throw BundleError(BundleErrorCode::notInBundle, executable.string() + " is not an executable of a bundle");
}

Bundle Bundle::current() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            // Saved before the message is built, because those calls may change errno.
            int error = errno;
            throw BundleError(BundleErrorCode::executableUnknown,
                              std::string("readlink /proc/self/exe: ") + std::strerror(error), error);
        }
        // readlink cuts a long target short without an error and adds no terminator. A completely
        // filled buffer may therefore be truncated: 4095 bytes are accepted, 4096 lead to another
        // try with 8192.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return containing(std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path Bundle::binDirectory() const { return root_ / "bin"; }
std::filesystem::path Bundle::libexecDirectory() const { return root_ / "libexec" / "velthor"; }
std::filesystem::path Bundle::shareDirectory() const { return root_ / "share" / "velthor"; }

std::filesystem::path Bundle::executable(BundleExecutable which) const {
    switch (which) {
        case BundleExecutable::app: return binDirectory() / "Velthor";
        case BundleExecutable::requester: return binDirectory() / "requester";
        case BundleExecutable::enrollment: return libexecDirectory() / "enrollment";
        case BundleExecutable::keyporter: return libexecDirectory() / "keyporter";
        case BundleExecutable::bellhop: return libexecDirectory() / "bellhop";
    }
    // Reached only by a value outside the enumerators; the result is then an empty path.
    return {};
}

std::filesystem::path Bundle::resource(std::string_view name) const { return shareDirectory() / name; }

std::filesystem::path Bundle::infoFile() const { return resource("Info.json"); }

// Reads the file anew on each call, so a later call sees a replaced Info.json.
InfoDictionary Bundle::info() const { return InfoDictionary::load(infoFile()); }

}  // namespace velthor::platform
