#pragma once
// The request of the "ssh" domain of the core protocol: nine operations with
// which the SSH agent pairs itself with the core and forwards its clients'
// requests, `requester` asks for a per-setup agent socket, and the app's
// settings switch the SSH core and read its state. JSON as in
// realm_request.hpp.
//
// The core admits a request in this order (admitSSHCoreRequest): the size
// limit, decoding, the domain "ssh" exactly, the role gate.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/typed_error.hpp"
#include "protocol/mac_core_identity.hpp"
#include "schema/access.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"
#include "schema/uuid.hpp"

namespace velthor::protocol {

using schema::Uuid;

// The pairing of one run of the SSH agent with one configuration period of the
// core. Equal when both epochs are equal.
struct MacSSHAdapterSession {
    Uuid adapter;  // the agent's epoch, drawn once when it starts
    Uuid core;     // the core's epoch, drawn at start and at each switch of the SSH core

    bool operator==(const MacSSHAdapterSession&) const = default;
};

namespace ssh_operation {

// From ui: the SSH core's state as an SSH management response.
struct Status {
    static constexpr std::string_view caseName = "status";
    bool operator==(const Status&) const = default;
};
// From ui: the status, with an empty vault list.
struct Vaults {
    static constexpr std::string_view caseName = "vaults";
    bool operator==(const Vaults&) const = default;
};
// From sshAgent: the identities SSH clients may use.
struct List {
    static constexpr std::string_view caseName = "list";
    bool operator==(const List&) const = default;
};
// From sshAgent: announces the agent's epoch and the setups it stopped.
struct AdapterReady {
    static constexpr std::string_view caseName = "adapterReady";
    Uuid epoch;
    std::vector<std::string> retired;
    bool operator==(const AdapterReady&) const = default;
};
// From sshAgent: waits for the next setup to open.
struct NextSetup {
    static constexpr std::string_view caseName = "nextSetup";
    MacSSHAdapterSession session;  // "_0"
    bool operator==(const NextSetup&) const = default;
};
// From sshAgent: the socket opened for a setup, absent when opening failed.
struct SetupResult {
    static constexpr std::string_view caseName = "setupResult";
    MacSSHAdapterSession session;
    std::string requestID;
    std::optional<std::string> socketPath;
    bool operator==(const SetupResult&) const = default;
};
// From ui: switches the SSH core on or off.
struct Enabled {
    static constexpr std::string_view caseName = "enabled";
    bool enabled = false;  // "_0"
    bool operator==(const Enabled&) const = default;
};
// From sshAgent: one signature; flags 0 (ssh-ed25519), 2 or 4 (RSA SHA-256/512).
struct Sign {
    static constexpr std::string_view caseName = "sign";
    Bytes publicKey;  // SSH wire form of the key blob
    Bytes payload;    // the data to sign, as the client sent it
    std::uint32_t flags = 0;
    bool operator==(const Sign&) const = default;
};
// From requester: a per-setup agent socket for one 1Password SSH key item.
struct Prepare {
    static constexpr std::string_view caseName = "prepare";
    std::string vault;
    std::string item;
    schema::RealmContext context;
    bool operator==(const Prepare&) const = default;
};

void toJson(schema::Json& out, const AdapterReady& value);
void fromJson(const schema::JsonReader& in, AdapterReady& out);
void toJson(schema::Json& out, const NextSetup& value);
void fromJson(const schema::JsonReader& in, NextSetup& out);
void toJson(schema::Json& out, const SetupResult& value);
void fromJson(const schema::JsonReader& in, SetupResult& out);
void toJson(schema::Json& out, const Enabled& value);
void fromJson(const schema::JsonReader& in, Enabled& out);
void toJson(schema::Json& out, const Sign& value);
void fromJson(const schema::JsonReader& in, Sign& out);
void toJson(schema::Json& out, const Prepare& value);
void fromJson(const schema::JsonReader& in, Prepare& out);

}  // namespace ssh_operation

struct MacSSHCoreRequest {
    using Operation =
        std::variant<ssh_operation::Status, ssh_operation::Vaults, ssh_operation::List, ssh_operation::AdapterReady,
                     ssh_operation::NextSetup, ssh_operation::SetupResult, ssh_operation::Enabled,
                     ssh_operation::Sign, ssh_operation::Prepare>;

    static constexpr std::string_view sshDomain = "ssh";

    std::string domain;  // "ssh" when built here; read as any text and checked by the core
    Operation operation;
    // The setup that a list or sign belongs to (the UUID text that prepare drew,
    // compared as exact text); absent for the agent's main socket and for every
    // other operation.
    std::optional<std::string> requestID;

    MacSSHCoreRequest() = default;  // for decoding
    explicit MacSSHCoreRequest(Operation operation, std::optional<std::string> requestID = std::nullopt)
        : domain(sshDomain), operation(std::move(operation)), requestID(std::move(requestID)) {}

    std::string_view operationName() const noexcept;

    // The request's JSON bytes. Throws JsonEncodingError (a text that is not UTF-8).
    Bytes encoded() const;
    // Reads request bytes; throws JsonDecodingError.
    static MacSSHCoreRequest decode(ByteView bytes);

    bool operator==(const MacSSHCoreRequest&) const = default;
};

void toJson(schema::Json& out, const MacSSHAdapterSession& value);
void fromJson(const schema::JsonReader& in, MacSSHAdapterSession& out);
void toJson(schema::Json& out, const MacSSHCoreRequest& value);
void fromJson(const schema::JsonReader& in, MacSSHCoreRequest& out);

// The failures of the SSH core. Raw values are the case names, and the JSON
// codec writes and reads them as that text (EnumTraits below); no other text,
// not even one that differs in letter case only, decodes. They cross the wire
// as MacCoreIPCError(unavailable) like every other failure.
enum class SSHCoreErrorCode { unavailable, rejected, invalidRequest, invalidCatalog };

// The case's name, "SSHCoreError.<case>" (what() of the error).
const char* errorText(SSHCoreErrorCode code) noexcept;

using SSHCoreError = base::TypedError<SSHCoreErrorCode>;

// The one role from which the core accepts the operation: adapterReady,
// nextSetup, setupResult, sign and list from sshAgent; prepare from requester;
// enabled, status and vaults from ui.
MacCoreClientRole sshOperationRole(const MacSSHCoreRequest::Operation& operation) noexcept;

// The core's admission of an ssh request, in this order:
//  1. more than 1,048,576 bytes: SSHCoreError(invalidRequest);
//  2. decode the bytes (JsonDecodingError);
//  3. domain exactly "ssh", else SSHCoreError(invalidRequest);
//  4. the role gate, else MacCoreIPCError(unauthorized).
MacSSHCoreRequest admitSSHCoreRequest(MacCoreClientRole role, ByteView bytes);

}  // namespace velthor::protocol

namespace velthor::schema {

template <>
struct EnumTraits<protocol::SSHCoreErrorCode> {
    using E = protocol::SSHCoreErrorCode;
    static constexpr std::string_view typeName = "SSHCoreError";
    static constexpr std::array<std::pair<E, std::string_view>, 4> cases{{
        {E::unavailable, "unavailable"},
        {E::rejected, "rejected"},
        {E::invalidRequest, "invalidRequest"},
        {E::invalidCatalog, "invalidCatalog"},
    }};
};

}  // namespace velthor::schema
