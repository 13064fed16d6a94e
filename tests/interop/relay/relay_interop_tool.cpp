// Our side of the realm message interop checks. Reads one JSON request on
// standard input and writes one JSON answer on standard output.
//
//   relay_interop_tool mint
//       {"root_private_key": hex, "requester_private_key": hex, "approver_private_key": hex,
//        "request_public_key": hex (65 bytes), "reply_public_key": hex (65 bytes), "now": n}
//    -> {"root": base58, "requester_credential", "requester_routing", "approver_credential",
//        "approver_routing", "request", "publication", "receipt", "completion", "decision",
//        "subscription", "response", "envelope", "publication_digest": hex ...}
//     One access request ("read", "Staging", "db-password") made at now and answered along the
//     road: publication at now, receipt at now + 5, completion and response at now + 10 (the
//     completion rides as cleanup proof), decision "approved" at now + 12, subscription at now.
//   relay_interop_tool open-publication
//       {"packet": hex, "request_private_key": hex, "root": base58, "origin": text, "now": n}
//    -> {"accepted": true, "request": {...}} | {"accepted": false, "error": kind}
//   relay_interop_tool open-cancellation  (same arguments)
//    -> {"accepted": true, "cancellation": {...}} | {"accepted": false, "error": kind}
//
// Error kinds: "invalidToken", "biscuit", "crypto", "identity". Malformed
// requests print {"error": text} and exit with status 2.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biscuit/error.hpp"
#include "biscuit/token.hpp"
#include "crypto/error.hpp"
#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/base58.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "identity/reply_envelope.hpp"
#include "identity/subscription.hpp"
#include "realm_tool_support.hpp"

namespace {

using namespace velthor::identity;
using namespace velthor::interop;
using velthor::base::SecretBytes;

// Plays every party of one access request in a single process, or opens a packet that another
// implementation made. The minting path builds credentials from a root key, then derives each
// message from the ones before it, so its steps cannot be reordered freely. The opening path takes
// its root, origin, key and time from the JSON request and turns refusals by the realm layer into
// ordinary answers. Nothing is kept between runs, and time comes from the request instead of a
// clock. The origin below is used for minting only, so a script that opens a minted packet has to
// send the same text.
constexpr const char* origin = "https://relay.example.com:8443";

// Binds the device's compressed public key and a single role to the realm, then signs the
// resulting facts with the root private key. The kind decides both which facts are produced and
// whether a scope is added.
Bytes issue(const velthor::crypto::P256PrivateKey& root, const std::string& rootText, const ApproverSigningKey& device,
            RealmCredentialKind kind, RealmRole role, Seconds issuedAt) {
    const auto compressed = device.privateKey().publicKey().compressed();
    RealmCredential credential{rootText, Bytes(compressed.begin(), compressed.end()), {role}, issuedAt, {}};
    // Only device credentials carry a scope; a routing credential leaves the list empty. The scope
    // names the permission and vault that the minted request asks for, read in Staging, so
    // changing one means changing the other.
    if (kind == RealmCredentialKind::device) credential.scopes.emplace_back("read", RealmScope{"Staging", "*", "*"});
    return velthor::biscuit::serialize(velthor::biscuit::build(realmCredentialFacts(credential, kind), root));
}

// Failures here are not turned into an accepted/false answer as in the open modes; they leave as
// exceptions. With now = 10000 the credentials date from 6400, the receipt from 10005, the
// completion and response from 10010 and the decision from 10012, while the request runs until
// 10300.
json mint(const json& request) {
    const auto root = privateKeyField(request, "root_private_key");
    // The root is needed in two forms: this text goes into the credentials and the request, and
    // the key object parsed from it is what the create calls take.
    const std::string rootText = base58Encode(root.publicKey().compressed());
    const VelthorRootPublicKey rootKey(rootText);
    const ApproverSigningKey requester(privateKeyField(request, "requester_private_key"));
    const ApproverSigningKey approver(privateKeyField(request, "approver_private_key"));
    const Bytes requestPublicKey = hexField(request, "request_public_key");
    const Seconds now = request.at("now").get<Seconds>();
    // An hour before the request, so that the credentials are already issued at every later time
    // used below.
    const Seconds credentialsIssuedAt = now - 3600;

    // Each party gets two credentials over the same device key. The device kind goes into the
    // request and the response, the routing kind into the publication, receipt and subscription,
    // and the completion and decision take both.
    const Bytes requesterCredential =
        issue(root, rootText, requester, RealmCredentialKind::device, RealmRole::requester, credentialsIssuedAt);
    const Bytes requesterRouting =
        issue(root, rootText, requester, RealmCredentialKind::routing, RealmRole::requester, credentialsIssuedAt);
    const Bytes approverCredential =
        issue(root, rootText, approver, RealmCredentialKind::device, RealmRole::approver, credentialsIssuedAt);
    const Bytes approverRouting =
        issue(root, rootText, approver, RealmCredentialKind::routing, RealmRole::approver, credentialsIssuedAt);

    RealmContext context;
    context.description = "Deploy staging";
    context.model = "claude";
    context.path = "/work/project";
    // The 32 bytes of 0x42 are fixed, so they do not vary between runs. The reply public key
    // travels inside the request, which is why sealing the reply later needs no key argument.
    const RealmRequestInput input(
        rootText, origin, Bytes(32, 0x42), RealmOperation::access({{"db-password", RealmPermission::read, "Staging"}}),
        context, hexField(request, "reply_public_key"), "fh:reply", now, now + 300);
    const VerifiedRealmRequest verified =
        VelthorIdentity::createRealmRequest(requesterCredential, requester, rootKey, input);

    const Bytes publication =
        VelthorIdentity::createRealmPublication(verified, requesterRouting, requester, rootKey, requestPublicKey);
    // Reads the publication back to reach its packet fact. The digest covers those packet bytes,
    // not the whole serialized token, and must exist before the receipt, completion and decision,
    // which all take it.
    const auto read = readRealmCredential(publication, rootText, rootText, now, RealmTokenShape::message,
                                          RealmCredentialKind::routing);
    const auto publicationDigest = velthor::crypto::sha256(realmBytesFact("packet", read.messageFacts()));

    const Bytes receipt =
        VelthorIdentity::createRealmReceipt(verified, publicationDigest, approverRouting, approver, rootKey, now + 5);
    const Bytes completion =
        VelthorIdentity::createRealmCompletion(verified, publicationDigest, approverCredential, approverRouting,
                                               approver, rootKey, requestPublicKey, now + 10);
    const Bytes decision =
        VelthorIdentity::createRealmDecision(verified, publicationDigest, RealmOutcome::approved, approverCredential,
                                             approverRouting, approver, rootKey, requestPublicKey, now + 12);
    // Stands apart from the access request: it takes neither the verified request nor the digest.
    // The repeated letters are filler of fixed length.
    const Bytes subscription = VelthorIdentity::createRealmSubscription(
        approverRouting, approver, rootKey, rootText, origin, std::string(64, 'a'), "sandbox",
        RealmPushPresentation::sound, std::string(80, 'c'), std::nullopt, now);

    // The completion is moved in as the cleanup proof, so it has to be made first, and both carry
    // now + 10.
    const RealmResponseInput answer(
        verified, now + 10, RealmOutcome::approved,
        std::vector<RealmResolvedAccess>{{"db-password", RealmPermission::read, "db-password", "Staging", "Staging"}},
        std::nullopt, RealmResultKind::items, SecretBytes(std::string_view("secret-value")), std::nullopt, completion);
    const SecretBytes response = VelthorIdentity::createRealmResponse(approverCredential, approver, rootKey, answer);
    // Seals exactly the response bytes that are also printed, so a script can open the envelope
    // and compare.
    const Bytes envelope = VelthorIdentity::sealRealmReply(verified, response);

    return {{"root", rootText},
            {"requester_credential", toHex(requesterCredential)},
            {"requester_routing", toHex(requesterRouting)},
            {"approver_credential", toHex(approverCredential)},
            {"approver_routing", toHex(approverRouting)},
            {"request", toHex(verified.token)},
            {"publication", toHex(publication)},
            {"publication_digest", toHex(publicationDigest)},
            {"receipt", toHex(receipt)},
            {"completion", toHex(completion)},
            {"decision", toHex(decision)},
            {"subscription", toHex(subscription)},
            {"response", toHex(response)},
            {"envelope", toHex(envelope)}};
}

// Opens the request's packet with `open` (a publication or a cancellation)
// under the realm's request key, for its root, origin and time.
template <typename Open>
auto openPacket(const json& request, Open open) {
    // A missing field throws a JSON exception, which acceptedOrRefused does not catch, so a
    // malformed request stays distinct from a refused packet.
    const VelthorRootPublicKey root(request.at("root").get<std::string>());
    const SecretBytes key = secretHexField(request, "request_private_key");
    // The result type follows the opener passed in, which lets both open modes share this code.
    return open(hexField(request, "packet"), key, root, request.at("origin").get<std::string>(),
                request.at("now").get<Seconds>());
}

json openPublication(const json& request) {
    return acceptedOrRefused([&] {
        const VerifiedRealmRequest opened = openPacket(request, VelthorIdentity::openRealmPublication);
        json accesses = json::array();
        for (const RealmAccess& access : opened.operation().asAccess()->accesses) {
            // Printed as permission, vault, item, although the struct is filled as item,
            // permission, vault. The minted request gives ["read", "Staging", "db-password"].
            accesses.push_back({std::string(rawValue(access.permission)), access.vault, access.item});
        }
        // An absent description is printed as an empty string, so the script cannot tell the two
        // apart.
        return json{{"accepted", true},
                    {"request",
                     {{"request_id", toHex(opened.input.requestID)},
                      {"digest", toHex(opened.digest)},
                      {"accesses", accesses},
                      {"description", opened.context().description.value_or("")},
                      {"reply_key", toHex(opened.replyPublicKey())},
                      {"reply_address", opened.replyAddress()},
                      {"issued_at", opened.issuedAt()},
                      {"expires_at", opened.expiresAt()},
                      {"requester", toHex(opened.authority.devicePublicKey)}}}};
    });
}

json openCancellation(const json& request) {
    return acceptedOrRefused([&] {
        // Opening happens inside the lambda, so that a refusal by the realm layer becomes an
        // answer instead of ending the run.
        const RealmCancellation opened = openPacket(request, VelthorIdentity::openRealmCancellation);
        return json{{"accepted", true},
                    {"cancellation",
                     {{"request_id", toHex(opened.requestID())},
                      {"request_digest", toHex(opened.requestDigest())},
                      {"expires_at", opened.expiresAt()},
                      {"approver", toHex(opened.authority().devicePublicKey)}}}};
    });
}

}  // namespace

// Each handler takes the parsed request and returns the answer, so a further mode needs only a
// function of that shape and an entry here.
int main(int argc, char** argv) {
    return runJsonTool(argc, argv, "relay_interop_tool",
                       {{"mint", mint},
                        {"open-publication", openPublication},
                        {"open-cancellation", openCancellation}});
}
