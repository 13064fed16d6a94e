#pragma once
// Test helpers for the realm message tokens (included by *_test.cpp only): one
// realm with its root key and request key, devices with device and routing
// credentials, requests to answer, and a forger that signs any block on a
// credential (so verifiers can be fed what the builders refuse to write).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "biscuit/token.hpp"
#include "crypto/p256.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/frame.hpp"
#include "identity/realm_test_support.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::identity::testing {

inline constexpr std::string_view testOrigin = "https://relay.example.com:8443";
// Credentials are issued well before the requests of the tests, so that the
// 60-second lead rule of credentials never interferes with a request's clock.
inline constexpr Seconds testCredentialIssuedAt = testNow - 3600;
inline constexpr Seconds testLifetime = 300;

inline Bytes x963Of(const crypto::P256PublicKey& key) {
    const auto x963 = key.x963();
    return Bytes(x963.begin(), x963.end());
}

// One enrolled device: its signer and its two credential tokens.
struct TestDevice {
    ApproverSigningKey signer{crypto::P256PrivateKey::generate()};
    Bytes credential;  // device credential: roles and rights
    Bytes routing;     // routing credential: the same roles, no rights
};

// The rights every test device holds unless a test says otherwise.
inline std::vector<RealmRight> broadRights() {
    return {RealmRight("read", {"*", "*", "*"}), RealmRight("write", {"*", "*", "*"}),
            RealmRight("ssh_sign", {"*", "*", "*"})};
}

// One realm: the root key pair (signs credentials) and the request key pair
// (opens broker packets).
struct RealmWorld {
    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    std::string rootText = compressedBase58(root.publicKey());
    VelthorRootPublicKey rootKey{rootText};
    crypto::P256PrivateKey requestKey = crypto::P256PrivateKey::generate();

    Bytes requestPublicKey() const { return x963Of(requestKey.publicKey()); }
    base::SecretBytes requestPrivateKey() const { return requestKey.raw(); }

    Bytes issue(const ApproverSigningKey& signer, RealmCredentialKind kind, std::vector<RealmRole> roles,
                std::vector<RealmRight> rights, Seconds issuedAt = testCredentialIssuedAt) const {
        const RealmCredential value{
            rootText, compressedBytes(signer.privateKey().publicKey()), std::move(roles), issuedAt,
            kind == RealmCredentialKind::routing ? std::vector<RealmRight>{} : std::move(rights)};
        return biscuit::serialize(biscuit::build(realmCredentialFacts(value, kind), root));
    }

    TestDevice device(std::vector<RealmRole> roles, std::vector<RealmRight> rights = broadRights()) const {
        TestDevice out;
        out.credential = issue(out.signer, RealmCredentialKind::device, roles, std::move(rights));
        out.routing = issue(out.signer, RealmCredentialKind::routing, std::move(roles), {});
        return out;
    }

    // Signs `facts` as the message block on a credential without any of the
    // token Parts' rules: what a faulty or hostile peer could send.
    Bytes forge(const Bytes& credential, RealmCredentialKind kind, const ApproverSigningKey& signer, Seconds now,
                std::vector<biscuit::Fact> facts) const {
        return mintRealmMessage(credential, kind, signer, rootText, rootText, now, std::move(facts)).token;
    }
};

// The facts of a message token's block, after reading it as a message on a
// credential of `kind` at `now`.
inline std::vector<biscuit::Fact> messageFactsOf(const RealmWorld& world, ByteView token, Seconds now,
                                                 RealmCredentialKind kind = RealmCredentialKind::routing) {
    const auto read = readRealmCredential(token, world.rootText, world.rootText, now, RealmTokenShape::message, kind);
    const auto facts = read.messageFacts();
    return std::vector<biscuit::Fact>(facts.begin(), facts.end());
}

inline RealmContext accessContext() {
    RealmContext context;
    context.description = "Deploy the staging database";
    context.model = "claude";
    context.path = "/work/project";
    return context;
}

inline RealmRequestInput accessRequestInput(const RealmWorld& world, const Bytes& replyPublicKey,
                                            std::vector<RealmAccess> accesses = {{"db-password", RealmPermission::read,
                                                                                  "Staging"}},
                                            Seconds issuedAt = testNow) {
    return RealmRequestInput(world.rootText, std::string(testOrigin), Bytes(32, 0x42),
                             RealmOperation::access(std::move(accesses)), accessContext(), replyPublicKey,
                             "fh:reply.example:7000", issuedAt, issuedAt + testLifetime);
}

inline RealmRequestInput sshRequestInput(const RealmWorld& world, const Bytes& replyPublicKey, bool allowExport,
                                         Seconds issuedAt = testNow) {
    return RealmRequestInput(
        world.rootText, std::string(testOrigin), Bytes(32, 0x17),
        RealmOperation::sshSign(RealmScope{"Private", "GitHub Key", "private_key"}, Bytes{0, 0, 0, 11, 's', 's', 'h'},
                                Bytes{1, 2, 3, 4}, 0, allowExport),
        RealmContext{}, replyPublicKey, "fh:reply.example:7000", issuedAt, issuedAt + testLifetime);
}

// The resolution of every access to itself.
inline std::vector<RealmResolvedAccess> resolvedAsAsked(const VerifiedRealmRequest& request) {
    std::vector<RealmResolvedAccess> out;
    for (const RealmAccess& access : request.operation().asAccess()->accesses) {
        out.push_back(RealmResolvedAccess{access.item, access.permission, access.item, access.vault, access.vault});
    }
    return out;
}

inline RealmResponseInput approvedAccess(const VerifiedRealmRequest& request, Seconds decidedAt,
                                         std::string_view result = "{\"password\":\"hunter2\"}",
                                         std::optional<Bytes> cleanupProof = std::nullopt) {
    return RealmResponseInput(request, decidedAt, RealmOutcome::approved, resolvedAsAsked(request), std::nullopt,
                              RealmResultKind::items, base::SecretBytes(result), std::nullopt,
                              std::move(cleanupProof));
}

}  // namespace velthor::identity::testing
