#include "identity/approval_request.hpp"

#include <algorithm>
#include <utility>

#include "platform/url_authority.hpp"
#include "base/utf8.hpp"
#include "crypto/p256.hpp"
#include "identity/credentials.hpp"
#include "base/base64.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;
using biscuit::Term;

// SSH agent signature flags a request may carry: none, RSA SHA-256, RSA SHA-512.
constexpr std::array<std::int64_t, 3> realmSSHFlags{0, 2, 4};

bool isBoundedText(std::string_view text, std::size_t maximumBytes) noexcept {
    if (text.empty() || text.size() > maximumBytes) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    return base::isValidUtf8(text);
}

bool isSet(const RealmContext& context, const RealmContextFactField& field) {
    return (context.*(field.member)).has_value();
}

RealmPermission permissionTerm(const Term& term) {
    const auto permission = fromRawValue<RealmPermission>(realmTextTerm(term));
    if (!permission) throwInvalidToken();
    return *permission;
}

// Step 2 of verification: the operation facts.
RealmOperation readOperation(std::span<const Fact> facts) {
    const std::string kind = realmTextFact("operation", facts);
    if (kind == "access") {
        std::vector<RealmAccess> accesses;
        for (const Fact& fact : facts) {
            if (fact.name != "access") continue;
            if (fact.terms.size() != 3) throwInvalidToken();
            const RealmPermission permission = permissionTerm(fact.terms[0]);
            std::string vault = realmTextTerm(fact.terms[1]);
            accesses.push_back(RealmAccess{realmTextTerm(fact.terms[2]), permission, std::move(vault)});
        }
        return RealmOperation::access(std::move(accesses));
    }
    if (kind == "ssh_sign") {
        RealmScope scope{realmTextFact("vault", facts), realmTextFact("item", facts), realmTextFact("field", facts)};
        Bytes publicKey = realmBytesFact("ssh_key", facts);
        Bytes input = realmBytesFact("ssh_input", facts);
        const std::int64_t flags = realmIntFact("ssh_flags", facts);
        const bool allowExport = realmBoolFact("allow_export", facts);
        return RealmOperation::sshSign(std::move(scope), std::move(publicKey), std::move(input), flags, allowExport);
    }
    throwInvalidToken();
}

// Step 4 of verification: a context name that occurs must occur once, with
// one text term.
RealmContext readContext(std::span<const Fact> facts) {
    RealmContext context;
    for (const RealmContextFactField& field : realmContextFactFields) {
        const bool present =
            std::any_of(facts.begin(), facts.end(), [&](const Fact& fact) { return fact.name == field.fact; });
        if (present) context.*(field.member) = realmTextFact(field.fact, facts);
    }
    return context;
}

void validateSSHSign(const RealmOperation::SSHSign& ssh) {
    if (!isRealmFactText(ssh.scope.vault) || !isRealmFactText(ssh.scope.item)) throwInvalidToken();
    if (ssh.scope.field != realmSSHKeyField) throwInvalidToken();
    if (ssh.publicKey.empty() || ssh.publicKey.size() > maximumRealmSSHPublicKeyBytes) throwInvalidToken();
    if (ssh.input.empty() || ssh.input.size() > maximumRealmSSHInputBytes) throwInvalidToken();
    if (std::find(realmSSHFlags.begin(), realmSSHFlags.end(), ssh.flags) == realmSSHFlags.end()) throwInvalidToken();
}

void validateAccess(const RealmOperation::Access& access) {
    const auto& entries = access.accesses;
    if (entries.empty() || entries.size() > maximumRealmRequestAccesses) throwInvalidToken();
    for (const RealmAccess& entry : entries) {
        if (!isRealmFactText(entry.vault) || !isRealmFactText(entry.item)) throwInvalidToken();
    }
    // One entry per item, whatever the permissions.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[i].vault == entries[j].vault && entries[i].item == entries[j].item) throwInvalidToken();
        }
    }
}

}  // namespace

bool isRealmOrigin(std::string_view origin) { return platform::isHTTPSOrigin(origin); }

std::vector<Fact> realmOperationFacts(const RealmOperation& operation) {
    std::vector<Fact> facts;
    facts.push_back(realmFact("operation", std::string(operation.kind())));
    if (const auto* access = operation.asAccess()) {
        for (const RealmAccess& entry : access->accesses) {
            facts.push_back(Fact{"access",
                                 {Term::text(std::string(rawValue(entry.permission))), Term::text(entry.vault),
                                  Term::text(entry.item)}});
        }
        return facts;
    }
    const auto& ssh = *operation.asSSHSign();
    facts.push_back(realmFact("vault", ssh.scope.vault));
    facts.push_back(realmFact("item", ssh.scope.item));
    facts.push_back(realmFact("field", ssh.scope.field));
    facts.push_back(realmFact("ssh_key", ByteView(ssh.publicKey)));
    facts.push_back(realmFact("ssh_input", ByteView(ssh.input)));
    facts.push_back(realmIntegerFact("ssh_flags", ssh.flags));
    facts.push_back(realmBooleanFact("allow_export", ssh.allowExport));
    return facts;
}

std::vector<Fact> realmContextFacts(const RealmContext& context) {
    std::vector<Fact> facts;
    for (const RealmContextFactField& field : realmContextFactFields) {
        if (const auto& value = context.*(field.member)) facts.push_back(realmFact(std::string(field.fact), *value));
    }
    return facts;
}

std::vector<Fact> approvalRequestFacts(const RealmRequestInput& input) {
    std::vector<Fact> facts;
    facts.push_back(realmFact("token_type", "approval_request"));
    facts.push_back(realmFact("realm", input.realm));
    facts.push_back(realmFact("origin", input.origin));
    facts.push_back(realmFact("request_id", ByteView(input.requestID)));
    for (Fact& fact : realmOperationFacts(input.operation)) facts.push_back(std::move(fact));
    for (Fact& fact : realmContextFacts(input.context)) facts.push_back(std::move(fact));
    facts.push_back(realmFact("reply_key", ByteView(input.replyPublicKey)));
    facts.push_back(realmFact("reply_address", input.replyAddress));
    facts.push_back(realmIntegerFact("issued_at", input.issuedAt));
    facts.push_back(realmIntegerFact("expires_at", input.expiresAt));
    return facts;
}

void validateRealmContext(const RealmContext& context, const RealmOperation& operation) {
    for (const RealmContextFactField& field : realmContextFactFields) {
        const auto& value = context.*(field.member);
        if (value && !isBoundedText(*value, field.maximumBytes)) throwInvalidToken();
    }
    const bool isAccess = operation.asAccess() != nullptr;
    const bool onlyDeviceName = std::none_of(
        realmContextFactFields.begin(), realmContextFactFields.end(), [&](const RealmContextFactField& field) {
            return field.member != &RealmContext::deviceName && isSet(context, field);
        });
    if (onlyDeviceName) {
        // An SSH request may carry no context; an access request must say what,
        // which model and where.
        if (isAccess) throwInvalidToken();
        return;
    }
    if (!context.description || !context.model || !context.path || !context.path->starts_with('/')) {
        throwInvalidToken();
    }
    if (isAccess && (context.destination || context.sshOperation)) throwInvalidToken();
}

void validateRealmRequestInput(const RealmRequestInput& input) {
    if (!isRealmOrigin(input.origin)) throwInvalidToken();
    if (!isRealmFactText(input.realm)) throwInvalidToken();
    if (input.requestID.size() != realmRequestIDBytes) throwInvalidToken();
    if (input.replyPublicKey.size() != realmReplyPublicKeyBytes) throwInvalidToken();
    if (!isRealmFactText(input.replyAddress)) throwInvalidToken();
    // Compared before subtracting, so that no difference can overflow.
    if (!isRealmInteger(input.issuedAt) || input.expiresAt >= realmIntegerLimit) throwInvalidToken();
    if (input.expiresAt <= input.issuedAt || input.expiresAt - input.issuedAt > maximumRealmRequestLifetime) {
        throwInvalidToken();
    }
    (void)crypto::P256PublicKey::fromX963(input.replyPublicKey);
    validateRealmContext(input.context, input.operation);
    if (const auto* ssh = input.operation.asSSHSign()) {
        validateSSHSign(*ssh);
    } else {
        validateAccess(*input.operation.asAccess());
    }
}

namespace VelthorIdentity {

VerifiedRealmRequest createRealmRequest(ByteView credential, const ApproverSigningKey& signer,
                                        const VelthorRootPublicKey& rootPublicKey, const RealmRequestInput& input) {
    validateRealmRequestInput(input);
    RealmMintedMessage minted =
        mintRealmMessage(credential, RealmCredentialKind::device, signer, rootPublicKey.base58(), input.realm,
                         input.issuedAt, approvalRequestFacts(input), [&](const RealmCredential& authority) {
                             requireRealmOperationPermitted(authority, input.operation, RealmRole::requester);
                         });
    Bytes digest = realmTokenDigest(minted.token);
    return VerifiedRealmRequest{input, std::move(minted.token), std::move(minted.credential), std::move(digest)};
}

VerifiedRealmRequest verifyRealmRequest(ByteView token, const VelthorRootPublicKey& rootPublicKey,
                                        std::string_view realm, std::string_view origin, Seconds now) {
    RealmCredentialToken read = readRealmCredential(token, rootPublicKey.base58(), realm, now, RealmTokenShape::message,
                                                    RealmCredentialKind::device);
    const std::span<const Fact> facts = read.messageFacts();
    RealmOperation operation = readOperation(facts);
    std::string readRealm = realmTextFact("realm", facts);
    std::string readOrigin = realmTextFact("origin", facts);
    Bytes requestID = realmBytesFact("request_id", facts);
    RealmContext context = readContext(facts);
    Bytes replyKey = realmBytesFact("reply_key", facts);
    std::string replyAddress = realmTextFact("reply_address", facts);
    const Seconds issuedAt = realmIntFact("issued_at", facts);
    const Seconds expiresAt = realmIntFact("expires_at", facts);
    RealmRequestInput input(std::move(readRealm), std::move(readOrigin), std::move(requestID), std::move(operation),
                            std::move(context), std::move(replyKey), std::move(replyAddress), issuedAt, expiresAt);

    validateRealmRequestInput(input);
    requireRealmOperationPermitted(read.credential, input.operation, RealmRole::requester);
    if (input.realm != realm || input.origin != origin) throwInvalidToken();
    if (issuedAt > now + realmClockSkew || now >= expiresAt) throwInvalidToken();
    requireRealmFactSet(facts, approvalRequestFacts(input));

    Bytes digest = realmTokenDigest(token);
    return VerifiedRealmRequest{std::move(input), Bytes(token.begin(), token.end()), std::move(read.credential),
                                std::move(digest)};
}

std::string realmID(const VelthorRootPublicKey& rootPublicKey) { return rootPublicKey.base58(); }

std::string realmTokenString(ByteView bytes) { return base::encodeBase64URL(bytes); }

Bytes realmPushToken(std::string_view text) {
    Bytes bytes = decodeBase64URL(text);
    if (bytes.size() > maximumRealmPushTokenBytes || base::encodeBase64URL(bytes) != text) throwInvalidToken();
    return bytes;
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
