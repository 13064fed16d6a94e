/*
 * Mints and verifies the signed answer to a realm request, with one set of rules and one fact
 * builder serving both directions. Minting views the input as ResponseFields, checks it with
 * validateResponse, turns it into facts with responseFacts and appends them to the approver's
 * credential. Verification reads the same fields back from the token, applies the same rules, then
 * rebuilds the facts and compares them with the received ones. Both need an already verified
 * request, because its digest and expiry go into the facts. Each direction wipes the fact list it
 * builds when the scope ends.
 */
#include "identity/approval_response.hpp"

#include <algorithm>
#include <utility>

#include "biscuit/error.hpp"
#include "biscuit/token.hpp"
#include "crypto/error.hpp"
#include "identity/approval_request.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;
using biscuit::Term;

// A response's values apart from the request it answers: what the rules check
// and the builder writes, whether they come from an input or from a token.
struct ResponseFields {
    Seconds decidedAt;
    RealmOutcome outcome;
    // References, not copies: they point into the RealmResponseInput when minting and at locals of
    // verifyRealmResponse when verifying. Whatever they refer to must outlive this struct and must
    // not be moved from while it is in use.
    const std::optional<std::vector<RealmResolvedAccess>>& resolved;
    const std::optional<RealmScope>& resolvedScope;
    RealmResultKind resultKind;
    // A view, so the secret bytes are not copied here; the owner of the result has to stay alive.
    ByteView result;
    std::optional<Seconds> reuseUntil;
    const std::optional<Bytes>& cleanupProof;
};

// The returned struct points into `input`, so it must not be kept longer than the input.
ResponseFields fieldsOf(const RealmResponseInput& input) {
    return ResponseFields{input.decidedAt,  input.outcome, input.resolved,   input.resolvedScope,
                          input.resultKind, input.result,  input.reuseUntil, input.cleanupProof};
}

// Wipes a fact list that held the result when it goes out of scope.
class FactWipe {
public:
    // Declare the guard after the vector it wipes. Locals are destroyed in reverse order, so the
    // wipe then runs before the vector frees its memory, also when an exception unwinds the scope.
    explicit FactWipe(std::vector<Fact>& facts) : facts_(facts) {}
    FactWipe(const FactWipe&) = delete;
    FactWipe& operator=(const FactWipe&) = delete;
    ~FactWipe() { wipeRealmFacts(facts_); }

private:
    std::vector<Fact>& facts_;
};

// Used for minting and for rebuilding the expected facts at verification, so a change here changes
// what is written and what is accepted together. Absent optionals write no fact at all rather than
// an empty one.
std::vector<Fact> responseFacts(const VerifiedRealmRequest& request, const ResponseFields& fields, Seconds expiresAt) {
    std::vector<Fact> facts;
    facts.push_back(realmFact("token_type", "approval_response"));
    facts.push_back(realmFact("realm", request.input.realm));
    // Ties the response to one request: the verifier fills in the digest of the request it holds,
    // so a token made for another digest does not match.
    facts.push_back(realmFact("request_digest", ByteView(request.digest)));
    facts.push_back(realmIntegerFact("decided_at", fields.decidedAt));
    facts.push_back(realmIntegerFact("expires_at", expiresAt));
    facts.push_back(realmFact("outcome", std::string(rawValue(fields.outcome))));
    if (fields.resolved) {
        for (const RealmResolvedAccess& entry : *fields.resolved) {
            // The order of these five terms is the one readResolved indexes: permission, requested
            // vault, requested item, vault, item. Change both together.
            facts.push_back(Fact{"resolved",
                                 {Term::text(std::string(rawValue(entry.permission))), Term::text(entry.requestedVault),
                                  Term::text(entry.requestedItem), Term::text(entry.vault), Term::text(entry.item)}});
        }
    }
    if (fields.resolvedScope) {
        facts.push_back(realmFact("vault", fields.resolvedScope->vault));
        facts.push_back(realmFact("item", fields.resolvedScope->item));
        facts.push_back(realmFact("field", fields.resolvedScope->field));
    }
    facts.push_back(realmFact("result_kind", std::string(rawValue(fields.resultKind))));
    // Copies the result into the fact list, which is why callers guard that list with FactWipe.
    facts.push_back(realmFact("result", fields.result));
    if (fields.reuseUntil) facts.push_back(realmIntegerFact("reuse_until", *fields.reuseUntil));
    if (fields.cleanupProof) facts.push_back(realmFact("cleanup_proof", ByteView(*fields.cleanupProof)));
    return facts;
}

// A denial or an error carries no result and no reuse.
void requireNoResult(const ResponseFields& fields) {
    if (fields.resultKind != RealmResultKind::none || !fields.result.empty() || fields.reuseUntil) throwInvalidToken();
}

// The scope and the approver's rights on it are checked before the outcome, so a denial or an
// error also has to name a scope the approver may act on. Only an approval goes on to the result
// rules: either a signature without reuse, or an exported key with a reuse time.
void validateSSHResponse(const RealmOperation::SSHSign& ssh, const ResponseFields& fields,
                         const RealmCredential& approver) {
    if (fields.resolved || !fields.resolvedScope) throwInvalidToken();
    const RealmScope& scope = *fields.resolvedScope;
    if (!isRealmFactText(scope.vault) || !isRealmFactText(scope.item) || !isRealmFactText(scope.field)) {
        throwInvalidToken();
    }
    requireRealmPermission(approver, "ssh_sign", scope, RealmRole::approver);
    if (fields.outcome != RealmOutcome::approved) return requireNoResult(fields);
    // A signature is accepted whether or not the request allows export; it must be non-empty and
    // carry no reuse time.
    const bool signature =
        fields.resultKind == RealmResultKind::sshSignature && !fields.result.empty() && !fields.reuseUntil;
    // An exported key may be reused for at most 12 hours after the decision.
    const bool exportedKey = fields.resultKind == RealmResultKind::sshKey && ssh.allowExport && fields.reuseUntil &&
                             fields.decidedAt < *fields.reuseUntil &&
                             *fields.reuseUntil <= fields.decidedAt + maximumRealmKeyReuse &&
                             *fields.reuseUntil < realmIntegerLimit;
    if (!signature && !exportedKey) throwInvalidToken();
}

// Checks that the entries pair up with the requested accesses, then the approver's rights on each
// target, and only then the outcome. Denials and errors therefore need complete entries too.
void validateAccessResponse(const RealmOperation::Access& access, const ResponseFields& fields,
                            const RealmCredential& approver) {
    if (fields.resolvedScope) throwInvalidToken();
    // Lets a missing list be treated as an empty one without a copy. It is static so that the
    // reference below stays valid.
    static const std::vector<RealmResolvedAccess> noEntries;
    const std::vector<RealmResolvedAccess>& resolved = fields.resolved ? *fields.resolved : noEntries;
    // One resolution per requested access, whatever the outcome.
    if (resolved.size() != access.accesses.size()) throwInvalidToken();
    // Equal sizes alone would let one access be answered twice and another not at all. For
    // requests A and B answered by A and A, the sizes match at 2, but A counts 2 and the response
    // is refused.
    for (const RealmAccess& asked : access.accesses) {
        const auto resolving = std::count_if(resolved.begin(), resolved.end(), [&](const RealmResolvedAccess& entry) {
            return entry.requestedVault == asked.vault && entry.requestedItem == asked.item &&
                   entry.permission == asked.permission;
        });
        if (resolving != 1) throwInvalidToken();
    }
    // The approver needs rights on the items it resolved to as well.
    for (const RealmResolvedAccess& entry : resolved) {
        // The requested names were matched against the request above; the resolved names are the
        // approver's own choice, so their text is checked here.
        if (!isRealmFactText(entry.vault) || !isRealmFactText(entry.item)) throwInvalidToken();
        requireRealmPermission(approver, rawValue(entry.permission), RealmScope{entry.vault, entry.item, "*"},
                               RealmRole::approver);
    }
    if (fields.outcome != RealmOutcome::approved) return requireNoResult(fields);
    if (fields.resultKind != RealmResultKind::items || fields.reuseUntil) throwInvalidToken();
}

// The shared rules for both directions. The checks common to all operations come first, then the
// ones for the kind of operation.
void validateResponse(const VerifiedRealmRequest& request, const ResponseFields& fields,
                      const RealmCredential& approver) {
    const RealmRequestInput& asked = request.input;
    // The range check runs first, so the skew is only added to a value that passed it. The
    // decision may precede the request by the clock skew but must fall before its expiry: with a
    // skew of 60 and a request issued at 1000, 940 passes and 939 does not.
    if (!isRealmInteger(fields.decidedAt) || fields.decidedAt + realmClockSkew < asked.issuedAt ||
        fields.decidedAt >= asked.expiresAt) {
        throwInvalidToken();
    }
    if (fields.result.size() > maximumRealmResultBytes) throwInvalidToken();
    requireRealmOperationPermitted(approver, asked.operation, RealmRole::approver);
    if (const auto* ssh = asked.operation.asSSHSign()) {
        validateSSHResponse(*ssh, fields, approver);
    } else {
        validateAccessResponse(*asked.operation.asAccess(), fields, approver);
    }
}

// Tells an absent optional fact from a present one before its value is read.
bool hasFact(std::span<const Fact> facts, std::string_view name) {
    return std::any_of(facts.begin(), facts.end(), [&](const Fact& fact) { return fact.name == name; });
}

// Text that names no value of the enum is refused instead of being mapped to a default.
template <class Enum>
Enum enumFact(std::string_view name, std::span<const Fact> facts) {
    const auto value = fromRawValue<Enum>(realmTextFact(name, facts));
    if (!value) throwInvalidToken();
    return *value;
}

// Returns an empty list when there are no such facts; validateAccessResponse then refuses it if
// the request asked for anything.
std::vector<RealmResolvedAccess> readResolved(std::span<const Fact> facts) {
    std::vector<RealmResolvedAccess> resolved;
    for (const Fact& fact : facts) {
        if (fact.name != "resolved") continue;
        if (fact.terms.size() != 5) throwInvalidToken();
        const auto permission = fromRawValue<RealmPermission>(realmTextTerm(fact.terms[0]));
        if (!permission) throwInvalidToken();
        RealmResolvedAccess entry;
        entry.permission = *permission;
        entry.requestedVault = realmTextTerm(fact.terms[1]);
        entry.requestedItem = realmTextTerm(fact.terms[2]);
        entry.vault = realmTextTerm(fact.terms[3]);
        entry.item = realmTextTerm(fact.terms[4]);
        resolved.push_back(std::move(entry));
    }
    return resolved;
}

// At verification a proof that fails its rules is only dropped.
bool cleanupProofHolds(ByteView proof, const VerifiedRealmRequest& request, ByteView approverDeviceKey,
                       const VelthorRootPublicKey& root, Seconds now) {
    // Each error type the proof check can raise through the readers is caught by name. Other
    // exceptions, such as a failed allocation, still reach the caller.
    try {
        verifyCleanupProof(proof, request, approverDeviceKey, root, now);
        return true;
    } catch (const RealmProtocolError&) {
    } catch (const VelthorIdentityError&) {
    } catch (const biscuit::BiscuitError&) {
    } catch (const crypto::CryptoError&) {
    }
    return false;
}

}  // namespace

std::vector<Fact> approvalResponseFacts(const RealmResponseInput& input, Seconds expiresAt) {
    return responseFacts(input.request, fieldsOf(input), expiresAt);
}

// Integer terms are left as they are. It is noexcept because the FactWipe destructor calls it,
// possibly during unwinding.
void wipeRealmFacts(std::vector<Fact>& facts) noexcept {
    // The accessors are const; the facts themselves are not, so writing
    // through them is sound.
    for (Fact& fact : facts) {
        for (Term& term : fact.terms) {
            if (const Bytes* bytes = term.asBytes()) base::secureWipe(const_cast<Bytes&>(*bytes));
            if (const std::string* text = term.asText()) base::secureWipe(const_cast<std::string&>(*text));
        }
    }
}

void validateRealmResponseInput(const RealmResponseInput& input, const RealmCredential& approver) {
    validateResponse(input.request, fieldsOf(input), approver);
}

// Throws on the first broken rule. Minting lets the error through, while verification calls it by
// way of cleanupProofHolds.
void verifyCleanupProof(ByteView proof, const VerifiedRealmRequest& request, ByteView approverDeviceKey,
                        const VelthorRootPublicKey& root, Seconds now) {
    // The size is bounded before any parsing, so an oversized proof ends as an invalid token and
    // not as a parse error.
    if (proof.empty() || proof.size() > maximumRealmCompletionTokenBytes) throwInvalidToken();
    const RealmCredentialToken read = readRealmCredential(proof, root.base58(), request.input.realm, now,
                                                          RealmTokenShape::message, RealmCredentialKind::routing);
    requireRealmRole(read.credential, RealmRole::approver);
    // The proof must come from the same device that signs the response, not just from some
    // approver in the realm.
    if (!std::equal(read.credential.devicePublicKey.begin(), read.credential.devicePublicKey.end(),
                    approverDeviceKey.begin(), approverDeviceKey.end())) {
        throwInvalidToken();
    }
    const std::span<const Fact> facts = read.messageFacts();
    const Seconds issuedAt = realmIntFact("issued_at", facts);
    const Bytes publicationDigest = realmBytesFact("publication_digest", facts);
    const Bytes packet = realmBytesFact("packet", facts);
    if (publicationDigest.size() != realmPublicationDigestBytes || packet.size() < minimumRealmPacketBytes ||
        packet.size() > maximumRealmPacketBytes) {
        throwInvalidToken();
    }
    const Seconds expiresAt = request.expiresAt();
    // Both ends count: a proof issued exactly at the expiry, or checked exactly then, is refused.
    // Testing the order first keeps the subtraction positive.
    if (issuedAt > now + realmClockSkew || issuedAt >= expiresAt ||
        expiresAt - issuedAt > maximumRealmRequestLifetime || now >= expiresAt) {
        throwInvalidToken();
    }
    // Only the issue time, publication digest and packet are taken from the proof. The other
    // expected facts come from the request, so a completion of a different request does not match.
    requireRealmFactSet(facts, realmCompletionFacts(request, issuedAt, publicationDigest, packet));
}

namespace VelthorIdentity {

// The credential is read as of the decision time, and the signer must belong to it before any rule
// is checked. Nothing is signed until the input and the optional proof have passed.
base::SecretBytes createRealmResponse(ByteView credential, const ApproverSigningKey& signer,
                                          const VelthorRootPublicKey& rootPublicKey, const RealmResponseInput& input) {
    const VerifiedRealmRequest& request = input.request;
    const RealmCredentialToken read =
        readRealmCredential(credential, rootPublicKey.base58(), request.input.realm, input.decidedAt,
                            RealmTokenShape::credential, RealmCredentialKind::device);
    requireRealmSigner(signer, read.credential);
    validateRealmResponseInput(input, read.credential);
    if (input.cleanupProof) {
        if (input.outcome == RealmOutcome::error) throwInvalidToken();
        verifyCleanupProof(*input.cleanupProof, request, read.credential.devicePublicKey, rootPublicKey,
                           input.decidedAt);
    }
    // Finished as mintRealmMessage finishes, but without copies of the
    // block that would outlive this call unwiped.
    std::vector<Fact> block = realmFactBlock(approvalResponseFacts(input, request.expiresAt()));
    const FactWipe wipe(block);
    const biscuit::Token sealed = biscuit::seal(biscuit::appendThirdParty(read.token, block, signer.privateKey()));
    return base::SecretBytes(sealed.bytes());
}

// The result stays in a SecretBytes that is moved into the returned response. A bad cleanup proof
// does not fail the call, but every other broken rule throws.
VerifiedRealmResponse verifyRealmResponse(ByteView token, const VerifiedRealmRequest& request,
                                          const VelthorRootPublicKey& rootPublicKey, Seconds now) {
    // Read once, and it carries the approved values: not kept among the
    // tokens that passed before.
    RealmCredentialToken read = readRealmCredentialOnce(token, rootPublicKey.base58(), request.input.realm, now,
                                                        RealmTokenShape::message, RealmCredentialKind::device);
    const std::span<const Fact> facts = read.messageFacts();
    const auto outcome = enumFact<RealmOutcome>("outcome", facts);
    const auto resultKind = enumFact<RealmResultKind>("result_kind", facts);
    std::optional<Seconds> reuseUntil;
    if (hasFact(facts, "reuse_until")) reuseUntil = realmIntFact("reuse_until", facts);
    std::optional<Bytes> cleanupProof;
    if (hasFact(facts, "cleanup_proof")) cleanupProof = realmBytesFact("cleanup_proof", facts);
    std::optional<std::vector<RealmResolvedAccess>> resolved;
    std::optional<RealmScope> resolvedScope;
    // The request, not the token, decides which form is read. Facts of the other form are not read
    // here, so they are missing from the rebuilt list and fail the comparison below.
    if (request.operation().asSSHSign() != nullptr) {
        resolvedScope =
            RealmScope{realmTextFact("vault", facts), realmTextFact("item", facts), realmTextFact("field", facts)};
    } else {
        resolved = readResolved(facts);
    }
    const Seconds decidedAt = realmIntFact("decided_at", facts);
    Bytes resultCopy = realmBytesFact("result", facts);
    base::SecretBytes result = base::SecretBytes::adopt(resultCopy);

    // Refers to the locals above, so none of them may be moved or reset until the expected facts
    // have been built.
    const ResponseFields fields{decidedAt,  outcome, resolved,   resolvedScope,
                                resultKind, result,  reuseUntil, cleanupProof};
    validateResponse(request, fields, read.credential);
    const Seconds expiresAt = realmIntFact("expires_at", facts);
    // The decision may lie ahead of this clock by the skew at most, while the expiry gets no
    // allowance.
    if (expiresAt != request.expiresAt() || now >= expiresAt || decidedAt > now + realmClockSkew) throwInvalidToken();
    {
        // The inner scope wipes this second copy of the result right after the comparison, also if
        // it throws.
        std::vector<Fact> expected = responseFacts(request, fields, request.expiresAt());
        const FactWipe wipe(expected);
        requireRealmFactSet(facts, expected);
    }

    // This must follow the comparison: the token still holds the cleanup_proof fact, so resetting
    // the field earlier would make an otherwise good response fail. An error outcome drops the
    // proof without checking it.
    if (cleanupProof &&
        (outcome == RealmOutcome::error ||
         !cleanupProofHolds(*cleanupProof, request, read.credential.devicePublicKey, rootPublicKey, now))) {
        cleanupProof.reset();
    }
    // Built before the return statement moves the credential away.
    RealmCancellation completion(request.input.requestID, request.digest, request.expiresAt(), read.credential);
    return VerifiedRealmResponse{std::move(read.credential),
                                 decidedAt,
                                 outcome,
                                 std::move(resolved),
                                 std::move(resolvedScope),
                                 resultKind,
                                 std::move(result),
                                 reuseUntil,
                                 expiresAt,
                                 std::move(cleanupProof),
                                 std::move(completion)};
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
