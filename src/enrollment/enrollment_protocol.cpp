/*
 * Converts the vaults and requests of the enrollment service to JSON and back. Each toJson has a
 * fromJson that reads the same keys; client and service are separate programs, so a key changed on
 * one side alone breaks the exchange. encodeRequest() and decodeRequest() hand the whole variant
 * to the schema codec. The two requests without arguments need no functions here.
 */
#include "enrollment/enrollment_protocol.hpp"

#include "schema/json_codec.hpp"

namespace velthor::enrollment {

using namespace velthor::schema;

void toJson(Json& out, const MacEnrollmentVault& value) {
    out = Json::object();
    writeField(out, "id", value.id);
    writeField(out, "name", value.name);
}

void fromJson(const JsonReader& in, MacEnrollmentVault& out) {
    out.id = in.read<std::string>("id");
    out.name = in.read<std::string>("name");
}

void toJson(Json& out, const EnrollRealmRequest& value) {
    out = Json::object();
    writeField(out, "devicePublicKey", value.devicePublicKey);
    writeField(out, "vaultID", value.vaultID);
    writeField(out, "itemTitle", value.itemTitle);
    // Written for false as well, so a request made by enrollRealmRequester() states it explicitly.
    writeField(out, "canApprove", value.canApprove);
}

void fromJson(const JsonReader& in, EnrollRealmRequest& out) {
    out.devicePublicKey = in.read<std::string>("devicePublicKey");
    out.vaultID = in.read<std::string>("vaultID");
    out.itemTitle = in.read<std::string>("itemTitle");
    out.canApprove = in.read<bool>("canApprove");
}

void toJson(Json& out, const EnrollDeviceRequest& value) {
    out = Json::object();
    writeField(out, "devicePublicKey", value.devicePublicKey);
    writeField(out, "realm", value.realm);
    writeField(out, "origin", value.origin);
    writeField(out, "roles", value.roles);
    writeField(out, "vaultID", value.vaultID);
    writeField(out, "itemTitle", value.itemTitle);
}

void fromJson(const JsonReader& in, EnrollDeviceRequest& out) {
    out.devicePublicKey = in.read<std::string>("devicePublicKey");
    out.realm = in.read<std::string>("realm");
    out.origin = in.read<std::string>("origin");
    out.roles = in.read<std::vector<std::string>>("roles");
    out.vaultID = in.read<std::string>("vaultID");
    out.itemTitle = in.read<std::string>("itemTitle");
}

Bytes encodeRequest(const MacEnrollmentRequest& request) { return encodeJsonData(request); }

MacEnrollmentRequest decodeRequest(ByteView data) { return decodeJsonData<MacEnrollmentRequest>(data); }

namespace MacEnrollmentProtocol {

// Built once, on first use, and kept until the process ends, so callers may hold the reference
// across a suspension.
const Bytes& handshake() {
    static const Bytes bytes = [] {
        // A string_view does not count the terminating null, which leaves the 21 characters; the
        // client compares the echo with exactly these.
        constexpr std::string_view text = "velthor-enrollment-v1";
        return Bytes(text.begin(), text.end());
    }();
    return bytes;
}

}  // namespace MacEnrollmentProtocol

}  // namespace velthor::enrollment
