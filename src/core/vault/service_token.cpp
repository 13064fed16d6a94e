/*
 * Turns the text of a service-account token into checked fields, and converts the SRP request and
 * answer to and from JSON. Token bytes pass through parseToken, which tests size, encoding and
 * prefix before decoding, then the member types, then the contents of address, device and e-mail,
 * so later steps rest on earlier ones. Token failures leave here as invalidToken, while
 * readSRPProof reports NativeJSONError. The functions share no state.
 */
#include "core/vault/service_token.hpp"

#include "core/vault/errors.hpp"
#include "core/vault/settings.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace velthor::core::vault {

namespace {

bool isLowerAlnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isLabel(std::string_view label) noexcept {
    // The empty test comes first because front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        if (!isLowerAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// "localhost:<port>" (port 1 to 65535, decimal without a leading zero): a
// 1Password server on this machine, which the local demo realm runs.
bool isLocalSignInAddress(std::string_view address) noexcept {
    constexpr std::string_view host = "localhost:";
    if (!address.starts_with(host)) {
        return false;
    }
    const std::string_view port = address.substr(host.size());
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Refusing a
    // leading zero also refuses port 0.
    if (port.empty() || port.size() > 5 || port.front() == '0') {
        return false;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits still allow 65536 to 99999, which fail here.
    return value <= 65535;
}

// One or more labels, each followed by a dot, then a regional domain; or,
// where accepted, a local server (isLocalSignInAddress).
bool isSignInAddress(std::string_view address, SignInAddresses accepted) noexcept {
    if (accepted == SignInAddresses::serviceOrLocal && isLocalSignInAddress(address)) {
        return true;
    }
    for (const std::string_view domain : settings::kRegionDomains) {
        // The 2 stands for one label character and its dot: the 13 characters of "1password.com"
        // need an address of at least 15. It also keeps labels non-empty for back().
        if (address.size() < domain.size() + 2 || !address.ends_with(domain)) {
            continue;
        }
        std::string_view labels = address.substr(0, address.size() - domain.size());
        // Without the dot, "my1password.com" would count as a host below "1password.com".
        if (labels.back() != '.') {
            continue;
        }
        labels.remove_suffix(1);
        bool valid = true;
        // For "team-a.b2" this checks "team-a", then "b2", and stops as no dot is left. Two dots
        // in a row give an empty label, which isLabel refuses.
        while (valid) {
            const auto dot = labels.find('.');
            valid = isLabel(labels.substr(0, dot));
            if (dot == std::string_view::npos) {
                break;
            }
            labels.remove_prefix(dot + 1);
        }
        if (valid) {
            return true;
        }
    }
    return false;
}

// A missing member and one of another type both end as invalidToken. The reference points into the
// document, so callers copy the text while the document lives.
const std::string& tokenString(const NativeValue& value, std::string_view key) {
    const auto* text = member(value, key).asString();
    if (text == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    return *text;
}

ServiceToken parseToken(ByteView token, SignInAddresses accepted) {
    const std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
    // Size is tested first, so an oversized token costs no UTF-8 scan and no decoding.
    if (token.size() > settings::kMaxTokenBytes || !base::isValidUtf8(text) ||
        !text.starts_with(settings::kTokenPrefix)) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    const SecretBytes json =
        decodeSecretBase64URL(text.substr(settings::kTokenPrefix.size()), settings::kMaxTokenBytes);
    const WipedNativeValue value(readNativeValue(json.span()));
    if (value.value.asObject() == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    const NativeValue& master = member(value.value, "muk");
    if (master.asObject() == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    ServiceToken out;
    out.deviceUuid = tokenString(value.value, "deviceUuid");
    out.email = tokenString(value.value, "email");
    out.muk.k = tokenString(master, "k");
    out.secretKey = tokenString(value.value, "secretKey");
    out.signInAddress = tokenString(value.value, "signInAddress");
    out.srpX = tokenString(value.value, "srpX");
    // secretKey, srpX and muk.k are checked for being texts and no further, so a malformed one
    // still reads here.
    if (!isSignInAddress(out.signInAddress, accepted) || !isOnePasswordIdentifier(out.deviceUuid) || out.email.empty() ||
        out.email.size() > settings::kMaxEmailBytes) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    return out;
}

std::string secretText(const SecretBytes& bytes) {
    return std::string(bytes.view());
}

}  // namespace

ServiceToken::~ServiceToken() {
    // A new text member must join this list, or its contents would outlive the token unwiped.
    for (std::string* text : {&deviceUuid, &email, &muk.k, &secretKey, &signInAddress, &srpX}) {
        base::secureWipe(*text);
    }
}

bool isOnePasswordIdentifier(std::string_view text) noexcept {
    if (text.size() != 26) {
        return false;
    }
    // Explicit ranges keep the result independent of the locale; bytes above 0x7F fail.
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Decoding and JSON errors raised below parseToken are mapped to the one code callers expect.
// Other exceptions, such as std::bad_alloc, pass through.
ServiceToken readServiceToken(ByteView token, SignInAddresses accepted) {
    try {
        return parseToken(token, accepted);
    } catch (const protocol::OnePasswordError&) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    } catch (const NativeJSONError&) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
}

SecretBytes writeSRPInput(const SRPInput& input) {
    WipedNativeValue document(NativeValue(NativeValue::Object{}));
    auto& object = *document.value.mutableObject();
    object.emplace("op", input.op);
    SecretBytes encoded;
    // Together the two flags give the standard alphabet with padding.
    appendBase64(input.secretA, false, true, encoded);
    object.emplace("secretA", secretText(encoded));
    if (input.sharedA) {
        object.emplace("sharedA", *input.sharedA);
    }
    if (input.sharedB) {
        object.emplace("sharedB", *input.sharedB);
    }
    if (input.srpX) {
        object.emplace("srpX", *input.srpX);
    }
    if (input.salt) {
        // The salt is raw bytes and needs encoding: 1, 2, 3 becomes "AQID". The other optional
        // members are already texts and go in unchanged.
        object.emplace("salt", encodeBase64(*input.salt));
    }
    if (input.identity) {
        object.emplace("identity", *input.identity);
    }
    return writeSecretNativeValue(document.value);
}

SRPProof readSRPProof(ByteView json) {
    const WipedNativeValue value(readNativeValue(json));
    const auto* key = member(value.value, "key").asString();
    const auto* clientHash = member(value.value, "clientHash").asString();
    const auto* serverHash = member(value.value, "serverHash").asString();
    // Checked before the first dereference; the pointers refer into value, so the proof takes
    // copies.
    if (key == nullptr || clientHash == nullptr || serverHash == nullptr) {
        throw NativeJSONError(NativeJSONErrorCode::wrongShape);
    }
    SRPProof proof;
    // The bridge writes K in standard padded base64; any other spelling is not
    // its answer.
    if (!base::decodeBase64(*key, proof.key) || proof.key.size() > 64) {
        throw NativeJSONError(NativeJSONErrorCode::wrongShape);
    }
    proof.clientHash = *clientHash;
    proof.serverHash = *serverHash;
    return proof;
}

}  // namespace velthor::core::vault
