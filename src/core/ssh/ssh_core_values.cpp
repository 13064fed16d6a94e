#include "core/ssh/ssh_core_values.hpp"

#include <sys/un.h>
#include <time.h>

#include <chrono>

#include "base/base64.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::ssh {

using schema::Json;
using schema::JsonReader;
using schema::writeField;

void toJson(Json& out, const SSHCoreConfiguration& value) {
    out = Json::object();
    writeField(out, "enabled", value.enabled);
}

void fromJson(const JsonReader& in, SSHCoreConfiguration& out) { out.enabled = in.read<bool>("enabled"); }

SSHCoreConfiguration loadSSHCoreConfiguration(const std::optional<Bytes>& stored) noexcept {
    if (!stored) {
        return {};
    }
    try {
        return schema::decodeJsonData<SSHCoreConfiguration>(*stored);
    } catch (const schema::JsonDecodingError&) {
        return {};  // undecodable: the SSH core stays off
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void toJson(Json& out, const SSHCoreIdentity& value) {
    out = Json::object();
    writeField(out, "blob", value.blob);
    writeField(out, "format", value.format);
    writeField(out, "comment", value.comment);
}

void fromJson(const JsonReader& in, SSHCoreIdentity& out) {
    out.blob = in.read<Bytes>("blob");
    out.format = in.read<std::string>("format");
    out.comment = in.read<std::string>("comment");
}

std::optional<SSHCoreIdentity> sshIdentityFromPublicKeyText(std::string_view text, std::string comment) {
    std::string_view pieces[2];
    std::size_t found = 0;
    std::size_t position = 0;
    while (found < 2 && position < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', position);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find(' ', start), text.size());
        pieces[found++] = text.substr(start, end - start);
        position = end;
    }
    if (found < 2) {
        return std::nullopt;
    }
    std::optional<Bytes> blob = base::decodeBase64(pieces[1]);
    if (!blob) {
        return std::nullopt;
    }
    return SSHCoreIdentity{.blob = std::move(*blob), .format = std::string(pieces[0]), .comment = std::move(comment)};
}

namespace SSHCoreMonotonicClock {

namespace {
std::chrono::nanoseconds boottime() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
}  // namespace

double now() noexcept {
    static const std::chrono::nanoseconds base = boottime();
    const std::chrono::nanoseconds elapsed = boottime() - base;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

}  // namespace SSHCoreMonotonicClock

std::filesystem::path sshAgentSetupDirectory(const std::filesystem::path& runtimeDirectory) {
    return runtimeDirectory / "keyporter";
}

bool isAgentSetupSocketPath(std::string_view path, const std::filesystem::path& agentDirectory) noexcept {
    constexpr std::size_t sunPathBytes = sizeof(sockaddr_un{}.sun_path);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
        path.size() >= sunPathBytes) {
        return false;
    }
    const std::string& directory = agentDirectory.native();
    if (directory.empty() || directory.front() != '/' || directory.back() == '/' || !path.starts_with(directory) ||
        path.size() <= directory.size() + 1 || path[directory.size()] != '/') {
        return false;
    }
    std::string_view rest = path.substr(directory.size() + 1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace velthor::core::ssh
