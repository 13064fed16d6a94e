/*
 * Turns requests of the "ssh" domain into JSON and back, and decides whether the core takes one.
 * Each payload with members has a toJson and fromJson pair that must agree on the key text, since
 * nothing else ties the two directions together. encoded() and decode() hand the whole request to
 * the shared codec, which comes back to these pairs for the nested values. admitSSHCoreRequest
 * builds on decode() and sshOperationRole() and reports a refusal by throwing, so a returned
 * request has passed its checks.
 */
#include "protocol/ssh_request.hpp"

#include "schema/json_codec.hpp"

namespace velthor::protocol {

using schema::Json;
using schema::JsonReader;
using schema::writeField;

namespace ssh_operation {

void toJson(Json& out, const AdapterReady& value) {
    out = Json::object();
    writeField(out, "epoch", value.epoch);
    writeField(out, "retired", value.retired);
}

void fromJson(const JsonReader& in, AdapterReady& out) {
    out.epoch = in.read<Uuid>("epoch");
    out.retired = in.read<std::vector<std::string>>("retired");
}

void toJson(Json& out, const NextSetup& value) {
    out = Json::object();
    // The key is "_0", not the member's name, so the session object sits one level down:
    // {"_0":{"adapter":...,"core":...}}.
    writeField(out, "_0", value.session);
}

void fromJson(const JsonReader& in, NextSetup& out) { out.session = in.read<MacSSHAdapterSession>("_0"); }

void toJson(Json& out, const SetupResult& value) {
    out = Json::object();
    writeField(out, "session", value.session);
    writeField(out, "requestID", value.requestID);
    writeField(out, "socketPath", value.socketPath);
}

void fromJson(const JsonReader& in, SetupResult& out) {
    out.session = in.read<MacSSHAdapterSession>("session");
    out.requestID = in.read<std::string>("requestID");
    // A missing key and an explicit null both read as an empty optional, while session and
    // requestID must be there.
    out.socketPath = in.readOptional<std::string>("socketPath");
}

void toJson(Json& out, const Enabled& value) {
    out = Json::object();
    writeField(out, "_0", value.enabled);
}

void fromJson(const JsonReader& in, Enabled& out) { out.enabled = in.read<bool>("_0"); }

void toJson(Json& out, const Sign& value) {
    out = Json::object();
    writeField(out, "publicKey", value.publicKey);
    writeField(out, "payload", value.payload);
    writeField(out, "flags", value.flags);
}

void fromJson(const JsonReader& in, Sign& out) {
    out.publicKey = in.read<Bytes>("publicKey");
    out.payload = in.read<Bytes>("payload");
    // A number past 32 bits or below zero fails to decode, but 3 passes: which flag values have a
    // meaning is not checked here.
    out.flags = in.read<std::uint32_t>("flags");
}

void toJson(Json& out, const Prepare& value) {
    out = Json::object();
    writeField(out, "vault", value.vault);
    writeField(out, "item", value.item);
    writeField(out, "context", value.context);
}

void fromJson(const JsonReader& in, Prepare& out) {
    out.vault = in.read<std::string>("vault");
    out.item = in.read<std::string>("item");
    out.context = in.read<schema::RealmContext>("context");
}

}  // namespace ssh_operation

void toJson(Json& out, const MacSSHAdapterSession& value) {
    out = Json::object();
    writeField(out, "adapter", value.adapter);
    writeField(out, "core", value.core);
}

void fromJson(const JsonReader& in, MacSSHAdapterSession& out) {
    out.adapter = in.read<Uuid>("adapter");
    out.core = in.read<Uuid>("core");
}

void toJson(Json& out, const MacSSHCoreRequest& value) {
    out = Json::object();
    writeField(out, "domain", value.domain);
    writeField(out, "operation", value.operation);
    writeField(out, "requestID", value.requestID);
}

void fromJson(const JsonReader& in, MacSSHCoreRequest& out) {
    out.domain = in.read<std::string>("domain");
    out.operation = in.read<MacSSHCoreRequest::Operation>("operation");
    out.requestID = in.readOptional<std::string>("requestID");
}

std::string_view MacSSHCoreRequest::operationName() const noexcept { return schema::caseName(operation); }

Bytes MacSSHCoreRequest::encoded() const { return schema::encodeJsonData(*this); }

// Neither size nor domain is checked here, so a request of domain "SSH" decodes;
// admitSSHCoreRequest adds those checks.
MacSSHCoreRequest MacSSHCoreRequest::decode(ByteView bytes) {
    return schema::decodeJsonData<MacSSHCoreRequest>(bytes);
}

const char* errorText(SSHCoreErrorCode code) noexcept {
    switch (code) {
        case SSHCoreErrorCode::unavailable: return "SSHCoreError.unavailable";
        case SSHCoreErrorCode::rejected: return "SSHCoreError.rejected";
        case SSHCoreErrorCode::invalidRequest: return "SSHCoreError.invalidRequest";
        case SSHCoreErrorCode::invalidCatalog: return "SSHCoreError.invalidCatalog";
    }
    // Reached just for a value outside the four enumerators, such as one cast from an integer.
    return "SSHCoreError";
}

MacCoreClientRole sshOperationRole(const MacSSHCoreRequest::Operation& operation) noexcept {
    using namespace ssh_operation;
    if (std::holds_alternative<Prepare>(operation)) {
        return MacCoreClientRole::requester;
    }
    if (std::holds_alternative<Enabled>(operation) || std::holds_alternative<Status>(operation) ||
        std::holds_alternative<Vaults>(operation)) {
        return MacCoreClientRole::ui;
    }
    // List, AdapterReady, NextSetup, SetupResult and Sign end here by elimination, and so would an
    // operation newly added to the variant unless it is tested above.
    return MacCoreClientRole::sshAgent;
}

MacSSHCoreRequest admitSSHCoreRequest(MacCoreClientRole role, ByteView bytes) {
    // The limit is inclusive: 1,048,576 bytes go on to the decoder, 1,048,577 are refused without
    // being parsed.
    if (bytes.size() > MacCoreIdentity::maximumMessageBytes) {
        throw SSHCoreError(SSHCoreErrorCode::invalidRequest);
    }
    MacSSHCoreRequest request = MacSSHCoreRequest::decode(bytes);
    if (request.domain != MacSSHCoreRequest::sshDomain) {
        throw SSHCoreError(SSHCoreErrorCode::invalidRequest);
    }
    // Roles must be equal and none includes another: ui may send status but gets unauthorized for
    // list.
    if (sshOperationRole(request.operation) != role) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
    }
    return request;
}

}  // namespace velthor::protocol
