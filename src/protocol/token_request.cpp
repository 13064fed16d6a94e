/*
 * Converts the messages of the "token" domain, keeping two paths apart. Requests may carry the
 * token, so they go through the secret JSON functions and are encoded into SecretBytes; replies
 * and error codes carry none and use the ordinary codec and plain strings. writeTokenError and
 * readTokenError define the form of an error code once, for the reply and for the standalone text
 * alike.
 */
#include "protocol/token_request.hpp"

#include "base/base64.hpp"
#include "identity/secret_json.hpp"
#include "schema/json_codec.hpp"

namespace velthor::protocol {

using schema::Json;
using schema::JsonReader;
using Kind = schema::JsonDecodingError::Kind;

namespace {

// Fills whatever slot it is given: the "_0" member of a reply or a whole document. The names from
// rawName must match the list in readTokenError.
void writeTokenError(Json& out, ServiceAccountTokenErrorCode code) {
    out = Json::object();
    out[rawName(code)] = Json::object();
}

// caseKey narrows the key to the three listed names, so the last branch can only mean
// storageUnavailable. A new code needs an entry in the list and a branch of its own.
ServiceAccountTokenErrorCode readTokenError(const JsonReader& in) {
    const std::string key = in.caseKey({"invalidToken", "missingToken", "storageUnavailable"});
    (void)in.caseObject(key);
    if (key == "invalidToken") {
        return ServiceAccountTokenErrorCode::invalidToken;
    }
    return key == "missingToken" ? ServiceAccountTokenErrorCode::missingToken
                                 : ServiceAccountTokenErrorCode::storageUnavailable;
}

}  // namespace

namespace token_operation {

void toJson(Json& out, const Replace& value) {
    out = Json::object();
    std::string text = base::encodeBase64(value.token.span());
    out["_0"] = std::move(text);  // the tree's strings are wiped by its owner
}

void fromJson(const JsonReader& in, Replace& out) {
    const JsonReader token = in.field("_0");
    // Decodes straight into the SecretBytes member, so the token's raw bytes pass through no
    // ordinary string here.
    if (!base::decodeBase64(token.string(), out.token)) {
        token.fail(Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    }
}

}  // namespace token_operation

namespace token_reply {

void toJson(Json& out, const Present& value) {
    out = Json::object();
    schema::writeField(out, "_0", value.present);
}

void fromJson(const JsonReader& in, Present& out) { out.present = in.read<bool>("_0"); }

void toJson(Json& out, const TokenError& value) {
    out = Json::object();
    // Indexing creates the "_0" member, which writeTokenError then turns into an object such as
    // {"missingToken":{}}.
    writeTokenError(out["_0"], value.error);
}

void fromJson(const JsonReader& in, TokenError& out) { out.error = readTokenError(in.field("_0")); }

}  // namespace token_reply

void toJson(Json& out, const MacTokenRequest& value) {
    out = Json::object();
    schema::writeField(out, "domain", value.domain);
    schema::writeField(out, "operation", value.operation);
}

void fromJson(const JsonReader& in, MacTokenRequest& out) {
    // Read as any text and not compared with "token" here.
    out.domain = in.read<std::string>("domain");
    out.operation = in.read<MacTokenRequest::Operation>("operation");
}

SecretBytes encodeMacTokenRequest(const MacTokenRequest& request) {
    return identity::encodeSecretJson(request);
}

MacTokenRequest decodeMacTokenRequest(base::ByteView bytes) {
    return identity::decodeSecretJson<MacTokenRequest>(base::asText(bytes));
}

base::Bytes encodeMacTokenReply(const MacTokenReply& reply) {
    const std::string text = schema::encodeJsonText(reply);
    return base::Bytes(text.begin(), text.end());
}

MacTokenReply decodeMacTokenReply(base::ByteView bytes) {
    return schema::decodeJsonText<MacTokenReply>(base::asText(bytes));
}

std::string encodeServiceAccountTokenError(ServiceAccountTokenErrorCode code) {
    Json out;
    writeTokenError(out, code);
    return out.dump();
}

ServiceAccountTokenErrorCode decodeServiceAccountTokenError(std::string_view json) {
    const Json document = schema::parseJsonText(json);
    return readTokenError(JsonReader(document));
}

}  // namespace velthor::protocol
