#pragma once
// Test helpers for enrollments (included by *_test.cpp only): issuing for a
// device of a test realm, resealing an altered document as its root would,
// and naming how a call failed so that tables can list expected failures.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/approver_key_storage.hpp"
#include "identity/base58.hpp"
#include "identity/enrollment.hpp"
#include "identity/enrollment_issuing.hpp"
#include "identity/errors.hpp"
#include "identity/realm_message_test_support.hpp"
#include "platform/async/errors.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::identity::testing {

inline constexpr std::string_view enrollmentOrigin = testOrigin;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// How a call ended: "ok", or the error's type and case
// ("protocol.invalidToken", "identity.invalidRootPublicKey",
// "client.savedIdentityUnavailable",
// "enrollment.unreadable", "json", "crypto", "biscuit", "cancelled", "other").
inline std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const RealmProtocolError& error) {
        return std::string("protocol.") + rawName(error.code());
    } catch (const VelthorIdentityError& error) {
        return std::string("identity.") + rawName(error.code());
    } catch (const ApproverIdentityClientError& error) {
        return std::string("client.") + rawName(error.code());
    } catch (const schema::RealmEnrollmentFailureError& error) {
        switch (error.failure()) {
            case schema::RealmEnrollmentFailure::forAnotherDevice: return "enrollment.forAnotherDevice";
            case schema::RealmEnrollmentFailure::unreadable: return "enrollment.unreadable";
            case schema::RealmEnrollmentFailure::macRequiresSeparateToken: return "enrollment.macRequiresSeparateToken";
        }
    } catch (const schema::JsonDecodingError&) {
        return "json";
    } catch (const crypto::CryptoError&) {
        return "crypto";
    } catch (const biscuit::BiscuitError&) {
        return "biscuit";
    } catch (const platform::async::TaskCancelled&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
    return "ok";
}

// 33 bytes of compressed form whose x coordinate is on no P-256 point.
inline Bytes offCurveCompressedPoint() {
    for (std::uint8_t fill = 1;; ++fill) {
        Bytes candidate(33, fill);
        candidate[0] = 0x02;
        try {
            (void)crypto::P256PublicKey::fromCompressed(candidate);
        } catch (const crypto::CryptoError&) {
            return candidate;
        }
    }
}

inline std::string base58Of(const crypto::P256PublicKey& key) { return base58Encode(key.compressed()); }

inline std::string base58Of(const crypto::P256PrivateKey& key) {
    const base::SecretBytes scalar = key.raw();
    return base58Encode(scalar.span());
}

// A realm that issues enrollments: the root and request key pairs of
// RealmWorld, as the issuer receives them.
struct EnrollmentRealm : RealmWorld {
    std::string requestText = base58Of(requestKey.publicKey());
    std::vector<RealmRight> rights{RealmRight("read", {"*", "*", "*"}), RealmRight("ssh_sign", {"*", "*", "*"})};

    // The enrollment envelope of a device, issued at `now`; approvers receive
    // the request private key.
    std::string issue(std::string_view devicePublicKey,
                      std::vector<RealmRole> roles = {RealmRole::requester, RealmRole::approver},
                      std::optional<std::string_view> serviceAccountToken = std::nullopt, Seconds now = testNow,
                      std::string_view origin = enrollmentOrigin) const {
        const bool approver = std::find(roles.begin(), roles.end(), RealmRole::approver) != roles.end();
        const std::string requestPrivate = base58Of(requestKey);
        return VelthorIdentity::issueRealmEnrollment(
            devicePublicKey, roles, rights, rootKey, base58Of(root), requestText,
            approver ? std::optional<std::string_view>(requestPrivate) : std::nullopt, origin, now,
            serviceAccountToken);
    }

    // The base64url text of a credential token made by this realm's root.
    std::string credentialText(const ApproverSigningKey& device, RealmCredentialKind kind,
                               std::vector<RealmRole> roles, Seconds issuedAt = testNow) const {
        return base::encodeBase64URL(this->RealmWorld::issue(device, kind, std::move(roles), rights, issuedAt));
    }

    // Signs `document` with this realm's root and seals it to `device`, as the
    // issuer does: for documents the issuer itself would refuse to make.
    std::string reseal(const RealmEnrollmentDocument& document, const ApproverSigningKey& device) const {
        return sealRealmEnrollment(document, root, device.privateKey().publicKey());
    }
};

}  // namespace velthor::identity::testing
