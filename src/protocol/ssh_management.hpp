#pragma once
// The SSH management messages between the app's settings and the core: a
// request naming a command, a response with an error code, an agent status or
// a vault list. The SSH core's controller writes the response as the body of
// the "ssh" operations status, enabled and vaults; the settings' client reads
// it. Plain values with JSON coding (schema/json_codec.hpp rules:
// absent optionals are left out, unknown keys ignored, enumerations are their
// exact raw texts). The status uses snake_case keys, the request camelCase.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/typed_error.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::protocol {

enum class SSHCommand { status, login, logout, vaults, config };
enum class SSHLoginState { authenticated, login_required, locked, invalid, unavailable };
enum class SSHCLIErrorCode {
    core_protection_failed,
    invalid_command,
    invalid_arguments,
    invalid_config,
    authorization_failed,
    revocation_failed,
    login_required,
    vaults_unavailable,
    agent_unavailable,
    authentication_busy,
};
enum class SSHManagementErrorCode { invalidRequest, invalidResponse, helperUnavailable, operationFailed };

std::string errorText(SSHCLIErrorCode code);
std::string errorText(SSHManagementErrorCode code);
// The code a response carries, raised as an error by the client side.
using SSHCLIError = base::TypedError<SSHCLIErrorCode>;
using SSHManagementError = base::TypedError<SSHManagementErrorCode>;

struct SSHManagementRequest {
    SSHCommand command = SSHCommand::status;
    std::optional<std::string> vaultID;
    std::optional<std::int64_t> leaseSeconds;

    // SSHManagementError(invalidRequest) when vaultID or leaseSeconds is present
    // (an empty text and 0 included); the command is not examined.
    void validated() const;
    bool operator==(const SSHManagementRequest&) const = default;
};

// Every field but `enabled` is part of the message; the defaults below stand
// for "nothing known" (unavailable, not configured, not running), so a
// writer names each field it reports.
struct SSHStatus {
    SSHLoginState loginState = SSHLoginState::unavailable;
    bool configured = false;
    std::optional<bool> enabled;
    bool running = false;
    std::string vaultID;
    std::int64_t leaseSeconds = 0;
    std::string socketPath;
    std::string configPath;
    bool operator==(const SSHStatus&) const = default;
};

struct SSHManagementResponse {
    std::optional<SSHCLIErrorCode> error;
    std::optional<SSHStatus> status;
    std::optional<std::vector<schema::VaultSummary>> vaults;
    bool operator==(const SSHManagementResponse&) const = default;
};

void toJson(schema::Json& out, const SSHManagementRequest& value);
void fromJson(const schema::JsonReader& in, SSHManagementRequest& out);
void toJson(schema::Json& out, const SSHStatus& value);
void fromJson(const schema::JsonReader& in, SSHStatus& out);
void toJson(schema::Json& out, const SSHManagementResponse& value);
void fromJson(const schema::JsonReader& in, SSHManagementResponse& out);

}  // namespace velthor::protocol

namespace velthor::schema {

template <>
struct EnumTraits<protocol::SSHCommand> {
    using E = protocol::SSHCommand;
    static constexpr std::string_view typeName = "SSHCommand";
    static constexpr std::array<std::pair<E, std::string_view>, 5> cases{{
        {E::status, "status"}, {E::login, "login"}, {E::logout, "logout"}, {E::vaults, "vaults"}, {E::config, "config"},
    }};
};

template <>
struct EnumTraits<protocol::SSHLoginState> {
    using E = protocol::SSHLoginState;
    static constexpr std::string_view typeName = "SSHLoginState";
    static constexpr std::array<std::pair<E, std::string_view>, 5> cases{{
        {E::authenticated, "authenticated"},
        {E::login_required, "login_required"},
        {E::locked, "locked"},
        {E::invalid, "invalid"},
        {E::unavailable, "unavailable"},
    }};
};

template <>
struct EnumTraits<protocol::SSHCLIErrorCode> {
    using E = protocol::SSHCLIErrorCode;
    static constexpr std::string_view typeName = "SSHCLIError";
    static constexpr std::array<std::pair<E, std::string_view>, 10> cases{{
        {E::core_protection_failed, "core_protection_failed"},
        {E::invalid_command, "invalid_command"},
        {E::invalid_arguments, "invalid_arguments"},
        {E::invalid_config, "invalid_config"},
        {E::authorization_failed, "authorization_failed"},
        {E::revocation_failed, "revocation_failed"},
        {E::login_required, "login_required"},
        {E::vaults_unavailable, "vaults_unavailable"},
        {E::agent_unavailable, "agent_unavailable"},
        {E::authentication_busy, "authentication_busy"},
    }};
};

template <>
struct EnumTraits<protocol::SSHManagementErrorCode> {
    using E = protocol::SSHManagementErrorCode;
    static constexpr std::string_view typeName = "SSHManagementError";
    static constexpr std::array<std::pair<E, std::string_view>, 4> cases{{
        {E::invalidRequest, "invalidRequest"},
        {E::invalidResponse, "invalidResponse"},
        {E::helperUnavailable, "helperUnavailable"},
        {E::operationFailed, "operationFailed"},
    }};
};

}  // namespace velthor::schema
