/*
 * Converts the SSH management messages to and from JSON and gives their error codes a text. Each
 * toJson and fromJson pair has to use the same keys, or a value no longer survives the round trip.
 * Reading checks only the shape of a request: fromJson does not call validated(), so a receiver
 * has to do that itself before it relies on the absence of a vault and a lease.
 */
#include "protocol/ssh_management.hpp"

#include "schema/json_codec.hpp"

namespace velthor::protocol {

using namespace velthor::schema;

// Joins a fixed prefix and the raw text, so authentication_busy gives
// "SSHCLIError.authentication_busy".
std::string errorText(SSHCLIErrorCode code) { return "SSHCLIError." + std::string(rawValue(code)); }
std::string errorText(SSHManagementErrorCode code) { return "SSHManagementError." + std::string(rawValue(code)); }

void SSHManagementRequest::validated() const {
    if (vaultID || leaseSeconds) {
        throw SSHManagementError(SSHManagementErrorCode::invalidRequest);
    }
}

void toJson(Json& out, const SSHManagementRequest& value) {
    out = Json::object();
    writeField(out, "command", value.command);
    writeField(out, "vaultID", value.vaultID);
    writeField(out, "leaseSeconds", value.leaseSeconds);
}

void fromJson(const JsonReader& in, SSHManagementRequest& out) {
    out.command = in.read<SSHCommand>("command");
    // A null reads as absent and so passes validated(), while an empty text counts as present and
    // is refused there.
    out.vaultID = in.readOptional<std::string>("vaultID");
    out.leaseSeconds = in.readOptional<std::int64_t>("leaseSeconds");
}

void toJson(Json& out, const SSHStatus& value) {
    out = Json::object();
    writeField(out, "login_state", value.loginState);
    writeField(out, "configured", value.configured);
    writeField(out, "enabled", value.enabled);
    writeField(out, "running", value.running);
    writeField(out, "vault_id", value.vaultID);
    writeField(out, "lease_seconds", value.leaseSeconds);
    writeField(out, "socket_path", value.socketPath);
    writeField(out, "config_path", value.configPath);
}

void fromJson(const JsonReader& in, SSHStatus& out) {
    out.loginState = in.read<SSHLoginState>("login_state");
    out.configured = in.read<bool>("configured");
    // The one key that may be missing or null. The others are required, so a status without a
    // vault must still send "vault_id" as an empty text.
    out.enabled = in.readOptional<bool>("enabled");
    out.running = in.read<bool>("running");
    out.vaultID = in.read<std::string>("vault_id");
    out.leaseSeconds = in.read<std::int64_t>("lease_seconds");
    out.socketPath = in.read<std::string>("socket_path");
    out.configPath = in.read<std::string>("config_path");
}

void toJson(Json& out, const SSHManagementResponse& value) {
    // Made an object first, so a response with nothing set is written as {} and not as null.
    out = Json::object();
    writeField(out, "error", value.error);
    writeField(out, "status", value.status);
    writeField(out, "vaults", value.vaults);
}

void fromJson(const JsonReader& in, SSHManagementResponse& out) {
    out.error = in.readOptional<SSHCLIErrorCode>("error");
    out.status = in.readOptional<SSHStatus>("status");
    // No list and an empty list stay distinct: a missing key leaves the optional unset, while []
    // gives a present, empty vector.
    out.vaults = in.readOptional<std::vector<VaultSummary>>("vaults");
}

}  // namespace velthor::protocol
