#pragma once
// The small values that the SSH core controller and the realm side pass
// between them: the persisted on/off setting, one identity as offered to the
// SSH agent, a resolved key item with the lease generation it was resolved
// under and the binding of one setup. (The status reply of the app's settings
// is the SSH management response of protocol/ssh_management.hpp.)
// Also the monotonic clock that times the SSH core and the one rule that turns
// an OpenSSH public key text into an identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ssh_request.hpp"
#include "base/bytes.hpp"
#include "schema/access.hpp"
#include "schema/json_fwd.hpp"
#include "schema/scope.hpp"

namespace velthor::core::ssh {

using base::Bytes;
using base::ByteView;
using protocol::SSHCoreError;
using protocol::SSHCoreErrorCode;

// Whether the SSH core serves the SSH agent and the requester. JSON
// {"enabled": bool}; the key is required, other keys are ignored.
struct SSHCoreConfiguration {
    bool enabled = false;
    bool operator==(const SSHCoreConfiguration&) const = default;
};

void toJson(schema::Json& out, const SSHCoreConfiguration& value);
void fromJson(const schema::JsonReader& in, SSHCoreConfiguration& out);

// The configuration kept under the user-defaults key below: absent or
// undecodable data gives enabled false, so the core starts with the SSH core off.
SSHCoreConfiguration loadSSHCoreConfiguration(const std::optional<Bytes>& stored) noexcept;
inline constexpr std::string_view sshCoreConfigurationDefaultsKey = "me.qlx.velthor.ssh.core.configuration.v1";

// One public key as offered to the SSH agent. JSON keys "blob" (standard
// base64), "format", "comment"; all three required.
struct SSHCoreIdentity {
    Bytes blob;          // SSH wire form
    std::string format;  // the first field of the OpenSSH public key line
    std::string comment;
    bool operator==(const SSHCoreIdentity&) const = default;
};

void toJson(schema::Json& out, const SSHCoreIdentity& value);
void fromJson(const schema::JsonReader& in, SSHCoreIdentity& out);

// A vault and an item identifier, compared field by field.
struct RealmItemSource {
    std::string vault;
    std::string item;
    bool operator==(const RealmItemSource&) const = default;
};

// An SSH key item resolved on the realm side.
struct RealmSSHSource {
    schema::RealmScope scope;     // where the private key lives (field "private_key")
    SSHCoreIdentity identity;     // its public key
    std::int64_t generation = 0;  // the lease table's version when it was resolved
    bool operator==(const RealmSSHSource&) const = default;
};

// What one setup binds together.
struct RealmSSHBinding {
    std::string id;                 // the setup id (upper-case UUID text)
    schema::RealmContext context;   // the requester's context from its prepare
    RealmSSHSource source;          // the key the setup serves
    bool operator==(const RealmSSHBinding&) const = default;
};

// An OpenSSH public key text ("type base64 [comment]") as an identity. The text
// is split at spaces (U+0020 only; runs of spaces separate, no empty pieces);
// fewer than two pieces or a second piece that is not strict padded standard
// base64 give nothing. format is the first piece; pieces after the second are
// ignored; the comment is the caller's.
std::optional<SSHCoreIdentity> sshIdentityFromPublicKeyText(std::string_view text, std::string comment);

// Seconds on the continuous clock (CLOCK_BOOTTIME, which counts suspend)
// since the first call in this process; the first call answers about 0.
namespace SSHCoreMonotonicClock {
double now() noexcept;
}

// The directory of the SSH agent's per-setup sockets below our private
// runtime directory.
std::filesystem::path sshAgentSetupDirectory(const std::filesystem::path& runtimeDirectory);

// True for a socket path that the SSH agent may report for a setup: absolute,
// no NUL, short enough for sockaddr_un's sun_path with its terminator, and a
// path strictly inside `agentDirectory` whose components below it are neither
// empty nor "." nor "..". A peer's path is input: the core hands only such a
// path to a requester.
bool isAgentSetupSocketPath(std::string_view path, const std::filesystem::path& agentDirectory) noexcept;

}  // namespace velthor::core::ssh
