#pragma once
// The enrollment service's interface as it crosses the connection between a
// client (the app, the core) and the `enrollment` program.
//
// The client starts `<bundle>/libexec/velthor/enrollment` with one end of a
// socketpair as descriptor 3 and keeps the other; only the two of them hold the
// connection. It speaks the local socket framing (platform/ipc/frame.hpp): the
// handshake first, then one request frame per call. A request is the JSON of
// one MacEnrollmentRequest: an object with one key, the method's selector,
// holding an object of the method's arguments. A success is a data reply whose
// payload is the result text as UTF-8 (code 0); a failure an error reply in
// the domain "me.qlx.velthor.enrollment" whose code is the raw value 1 to 9 of
// an EnrollmentAuthorizationError. The end of the stream invalidates the
// connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::enrollment {

using base::Bytes;
using base::ByteView;

// One vault as the service lists it.
struct MacEnrollmentVault {
    std::string id;
    std::string name;
    bool operator==(const MacEnrollmentVault&) const = default;
};
void toJson(schema::Json& out, const MacEnrollmentVault& value);
void fromJson(const schema::JsonReader& in, MacEnrollmentVault& out);

struct CheckCLIRequest {
    static constexpr std::string_view caseName = "checkCLIWithReply:";
    bool operator==(const CheckCLIRequest&) const = default;
};
struct ListVaultsRequest {
    static constexpr std::string_view caseName = "listVaultsWithReply:";
    bool operator==(const ListVaultsRequest&) const = default;
};
struct EnrollRealmRequest {
    static constexpr std::string_view caseName = "enrollRealm:vaultID:itemTitle:canApprove:withReply:";
    std::string devicePublicKey;
    std::string vaultID;
    std::string itemTitle;
    bool canApprove = false;
    bool operator==(const EnrollRealmRequest&) const = default;
};
struct EnrollDeviceRequest {
    static constexpr std::string_view caseName = "enrollDevice:realm:origin:roles:vaultID:itemTitle:withReply:";
    std::string devicePublicKey;
    std::string realm;
    std::string origin;
    std::vector<std::string> roles;
    std::string vaultID;
    std::string itemTitle;
    bool operator==(const EnrollDeviceRequest&) const = default;
};
void toJson(schema::Json& out, const EnrollRealmRequest& value);
void fromJson(const schema::JsonReader& in, EnrollRealmRequest& out);
void toJson(schema::Json& out, const EnrollDeviceRequest& value);
void fromJson(const schema::JsonReader& in, EnrollDeviceRequest& out);

using MacEnrollmentRequest = std::variant<CheckCLIRequest, ListVaultsRequest, EnrollRealmRequest, EnrollDeviceRequest>;

Bytes encodeRequest(const MacEnrollmentRequest& request);
// Throws the JSON layer's errors for anything but one well-formed request.
MacEnrollmentRequest decodeRequest(ByteView data);

namespace MacEnrollmentProtocol {

// The service's name, and the domain of its error replies.
inline constexpr std::string_view identifier = "me.qlx.velthor.enrollment";
inline constexpr std::string_view errorDomain = "me.qlx.velthor.enrollment";
// The descriptor on which the service finds its end of the connection.
inline constexpr int connectionDescriptor = 3;
// The largest request and the largest reply, in bytes.
inline constexpr std::size_t maximumRequestBytes = 65'536;
inline constexpr std::size_t maximumReplyBytes = 1'048'576;
// The 21 bytes "velthor-enrollment-v1".
const Bytes& handshake();

}  // namespace MacEnrollmentProtocol

}  // namespace velthor::enrollment
