/*
 * Reads, checks and mints realm tokens: a credential is one authority block of facts, and a
 * message is that credential with a second block signed by the device key, then sealed.
 * readRealmCredential first looks in a table of tokens that already passed, and otherwise runs the
 * full numbered checks and keeps the result. Minting goes through the same read, then the caller's
 * checks, then the signer check, before anything is signed. The tables and the read counter are
 * shared by the whole process; the tables are guarded by a mutex each, the counter is atomic.
 */
#include "identity/frame.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "base/utf8.hpp"
#include "crypto/hash.hpp"
#include "identity/credentials.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;
using biscuit::Term;

std::size_t sizeLimit(RealmTokenShape shape) {
    return shape == RealmTokenShape::credential ? maximumRealmCredentialTokenBytes : maximumRealmMessageTokenBytes;
}

// A missing context and an empty one count the same. Rules, checks and scopes are refused because
// the readers here look at facts alone and would otherwise pass over them.
bool hasFactsOnly(const biscuit::TokenBlock& block) {
    const bool emptyContext = !block.context || block.context->empty();
    return emptyContext && !block.hasRules() && !block.hasChecks() && !block.hasScopes();
}

}  // namespace

bool isRealmFactText(std::string_view text) noexcept {
    // The limit counts bytes, not characters. NUL needs its own test below because it is valid
    // UTF-8.
    if (text.empty() || text.size() > maximumRealmFactTextBytes) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    return base::isValidUtf8(text);
}

std::string realmTextTerm(const Term& term) {
    const std::string* text = term.asText();
    if (text == nullptr) throwInvalidToken();
    return *text;
}

Bytes realmBytesTerm(const Term& term) {
    const Bytes* bytes = term.asBytes();
    if (bytes == nullptr) throwInvalidToken();
    return *bytes;
}

// A value of the wrong type and an integer outside the realm range fail alike, so callers get a
// number already fit for the time comparisons.
std::int64_t realmIntTerm(const Term& term) {
    const std::int64_t* value = term.asInteger();
    if (value == nullptr || !isRealmInteger(*value)) throwInvalidToken();
    return *value;
}

bool realmBoolTerm(const Term& term) {
    const bool* value = term.asBool();
    if (value == nullptr) throwInvalidToken();
    return *value;
}

// Finds the one fact of this name. None or two is an error, so a repeated fact can't be settled by
// order. The result refers into the caller's facts and must not outlive them.
const std::vector<Term>& realmFactValues(std::string_view name, std::span<const Fact> facts) {
    const Fact* found = nullptr;
    for (const Fact& fact : facts) {
        if (fact.name != name) continue;
        if (found != nullptr) throwInvalidToken();
        found = &fact;
    }
    if (found == nullptr) throwInvalidToken();
    return found->terms;
}

std::string realmTextFact(std::string_view name, std::span<const Fact> facts) {
    return realmFactValue(name, facts, realmTextTerm);
}

Bytes realmBytesFact(std::string_view name, std::span<const Fact> facts) {
    return realmFactValue(name, facts, realmBytesTerm);
}

std::int64_t realmIntFact(std::string_view name, std::span<const Fact> facts) {
    return realmFactValue(name, facts, realmIntTerm);
}

bool realmBoolFact(std::string_view name, std::span<const Fact> facts) {
    return realmFactValue(name, facts, realmBoolTerm);
}

Fact realmFact(std::string name, std::string_view text) { return Fact{std::move(name), {Term::text(std::string(text))}}; }

// Text and bytes make different term types, and the readers don't convert: a key stored through
// the text overload would be refused by realmBytesTerm.
Fact realmFact(std::string name, ByteView bytes) {
    return Fact{std::move(name), {Term::bytes(Bytes(bytes.begin(), bytes.end()))}};
}

Fact realmIntegerFact(std::string name, std::int64_t value) { return Fact{std::move(name), {Term::integer(value)}}; }

Fact realmBooleanFact(std::string name, bool value) { return Fact{std::move(name), {Term::boolean(value)}}; }

std::vector<Fact> realmFactBlock(std::vector<Fact> facts) { return facts; }

// Compares two blocks regardless of fact order by sorting pointers, so neither input is changed or
// copied. With expected {a, b}, a block {b, a} passes, while {a} and {a, c} throw.
void requireRealmFactSet(std::span<const Fact> block, std::span<const Fact> expected) {
    if (block.size() != expected.size()) throwInvalidToken();
    std::vector<const Fact*> held;
    std::vector<const Fact*> wanted;
    held.reserve(block.size());
    wanted.reserve(expected.size());
    for (const Fact& fact : block) held.push_back(&fact);
    for (const Fact& fact : expected) wanted.push_back(&fact);
    const auto less = [](const Fact* a, const Fact* b) { return *a < *b; };
    const auto equal = [](const Fact* a, const Fact* b) { return *a == *b; };
    std::sort(held.begin(), held.end(), less);
    std::sort(wanted.begin(), wanted.end(), less);
    // Equality alone would let a repeat through when the expected facts were built from the block
    // itself, since {a, a} would then stand on both sides.
    if (std::adjacent_find(held.begin(), held.end(), equal) != held.end()) throwInvalidToken();
    if (!std::equal(held.begin(), held.end(), wanted.begin(), wanted.end(), equal)) throwInvalidToken();
}

Bytes realmTokenDigest(ByteView token) {
    const auto digest = crypto::sha256(token);
    return Bytes(digest.begin(), digest.end());
}

void requireRealmSigner(const ApproverSigningKey& signer, const RealmCredential& credential) {
    const auto compressed = signer.privateKey().publicKey().compressed();
    // The four-iterator form also compares lengths, so a shorter or longer stored key is a
    // mismatch and not an overread.
    if (!std::equal(compressed.begin(), compressed.end(), credential.devicePublicKey.begin(),
                    credential.devicePublicKey.end())) {
        throwInvalidToken();
    }
}

namespace {

RealmCredentialToken readRealmCredentialFully(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                              Seconds now, RealmTokenShape shape, RealmCredentialKind kind);

// Credential tokens of this device and its peers are read again and again
// (every store read, every message minted), and so is a message on its way
// (a request at its publication, its admission, its decision and each look at
// the stored request; a completion proof by its maker and its reader). A token
// that passed every check is kept, in the table of its shape, by its exact
// bytes, root key, realm and kind, so a repeat read only runs the checks that
// depend on the time.
class VerifiedRealmTokens {
public:
    // The capacity must be at least 1, because keep removes the front entry when the table is full
    // and an empty deque has none.
    VerifiedRealmTokens(std::size_t capacity, std::size_t largestToken) noexcept
        : capacity_(capacity), largestToken_(largestToken) {}

    // Returns a copy made under the lock, so the caller's result stays valid when another thread
    // pushes the entry out. The short fields are compared before the token bytes.
    std::optional<RealmCredentialToken> find(ByteView token, std::string_view root, std::string_view realm,
                                             RealmCredentialKind kind) const {
        const std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.kind == kind && entry.root == root && entry.realm == realm &&
                std::equal(entry.token.begin(), entry.token.end(), token.begin(), token.end())) {
                return entry.read;
            }
        }
        return std::nullopt;
    }

    void keep(ByteView token, std::string_view root, std::string_view realm, RealmCredentialKind kind,
              const RealmCredentialToken& read) {
        // A token over the limit is simply not kept and gets the full checks at each read. The
        // limit never changes, so it is tested without the lock.
        if (token.size() > largestToken_) return;
        const std::lock_guard lock(mutex_);
        // The oldest insertion goes first; a find does not renew an entry. With a capacity of 16,
        // the 17th message kept pushes out the first, however often that one was read.
        if (entries_.size() == capacity_) entries_.pop_front();
        entries_.push_back(Entry{Bytes(token.begin(), token.end()), std::string(root), std::string(realm), kind, read});
    }

private:
    struct Entry {
        Bytes token;
        std::string root;
        std::string realm;
        RealmCredentialKind kind;
        RealmCredentialToken read;
    };
    const std::size_t capacity_;
    const std::size_t largestToken_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
};

// Messages are kept apart, fewer and only small ones (a reply that carries
// item values can be megabytes), so that they never push out a credential.
VerifiedRealmTokens& verifiedRealmTokens(RealmTokenShape shape) {
    // Function statics are built once, on first use, even when threads race to get here.
    static VerifiedRealmTokens credentials(32, maximumRealmCredentialTokenBytes);
    static VerifiedRealmTokens messages(16, 16'384);
    return shape == RealmTokenShape::credential ? credentials : messages;
}

std::atomic<std::size_t> tokensReadFully{0};

}  // namespace

RealmCredentialToken readRealmCredential(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                         Seconds now, RealmTokenShape shape, RealmCredentialKind kind) {
    VerifiedRealmTokens& verified = verifiedRealmTokens(shape);
    if (auto kept = verified.find(token, rootPublicKey, realm, kind)) {
        // Only step 10's time checks depend on the call; the rest held for
        // these exact bytes.
        if (!isRealmInteger(now)) throwInvalidToken();
        // Time must be tested again on a hit: a token kept under a later clock may lie in the
        // future for this call's now.
        if (kept->credential.issuedAt > now + realmClockSkew) throwInvalidToken();
        // This moves from the copy that find returned, not from the table's entry.
        return std::move(*kept);
    }
    // Counted before the checks run, so failed reads count too. Relaxed order is enough because no
    // other data depends on the counter.
    tokensReadFully.fetch_add(1, std::memory_order_relaxed);
    // A failed check throws past keep, so only tokens that passed are stored. The table is not
    // locked during the read, so two threads may both check the same new token.
    RealmCredentialToken read = readRealmCredentialFully(token, rootPublicKey, realm, now, shape, kind);
    verified.keep(token, rootPublicKey, realm, kind, read);
    return read;
}

// Neither looks in the tables nor adds to them, for a token that need not take up a slot; the
// checks are the same full ones.
RealmCredentialToken readRealmCredentialOnce(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                             Seconds now, RealmTokenShape shape, RealmCredentialKind kind) {
    tokensReadFully.fetch_add(1, std::memory_order_relaxed);
    return readRealmCredentialFully(token, rootPublicKey, realm, now, shape, kind);
}

std::size_t realmTokensReadFully() noexcept { return tokensReadFully.load(std::memory_order_relaxed); }

namespace {

RealmCredentialToken readRealmCredentialFully(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                              Seconds now, RealmTokenShape shape, RealmCredentialKind kind) {
    // 1. The realm is named by its root key.
    if (realm != rootPublicKey) throwInvalidToken();
    // 2. Oversized input never reaches the parser.
    if (token.empty() || token.size() > sizeLimit(shape)) throwInvalidToken();
    // 3. The root key text.
    const crypto::P256PublicKey root = signingPublicKeyFromBase58(rootPublicKey);
    // 4. Signatures, chain, external signatures and proof.
    biscuit::Token parsed = biscuit::parseAndVerify(token, biscuit::RootPublicKey{root});
    // 5. Shape.
    if (shape == RealmTokenShape::credential) {
        // A credential must still be open, since a message block is appended to it later; a
        // message must be sealed, so that no third block can follow.
        if (parsed.blockCount() != 1 || parsed.sealed()) throwInvalidToken();
    } else {
        if (parsed.blockCount() != 2 || !parsed.sealed()) throwInvalidToken();
    }
    const biscuit::TokenBlock& authority = parsed.block(0);
    // 6. Only the root key signs the authority block.
    if (authority.externalKey) throwInvalidToken();
    // 7. Facts only, everywhere.
    for (const biscuit::TokenBlock& block : parsed.blocks()) {
        if (!hasFactsOnly(block)) throwInvalidToken();
    }
    // 8. Roles and rights of the authority block, in fact order.
    const std::span<const Fact> facts = authority.facts;
    std::vector<RealmRole> roles;
    std::vector<RealmRight> rights;
    // Facts of other names are passed over here; step 11 decides whether they may be present.
    for (const Fact& fact : facts) {
        if (fact.name == "role") {
            if (fact.terms.size() != 1) throwInvalidToken();
            const auto role = fromRawValue<RealmRole>(realmTextTerm(fact.terms[0]));
            if (!role) throwInvalidToken();
            roles.push_back(*role);
        } else if (fact.name == "right") {
            if (fact.terms.size() != 4) throwInvalidToken();
            rights.emplace_back(realmTextTerm(fact.terms[0]),
                                RealmScope{realmTextTerm(fact.terms[1]), realmTextTerm(fact.terms[2]),
                                           realmTextTerm(fact.terms[3])});
        }
    }
    // 9. The single-valued credential facts.
    std::string realmFactText = realmTextFact("realm", facts);
    Bytes deviceKey = realmBytesFact("device_key", facts);
    const std::int64_t issuedAt = realmIntFact("issued_at", facts);
    // 10. Realm, time and counts.
    if (realmFactText != realm || !isRealmFactText(realmFactText)) throwInvalidToken();
    if (!isRealmInteger(now)) throwInvalidToken();
    // Only the future is bounded: an issue time of exactly now plus the skew passes, one second
    // more throws. The range test on now comes first so that the sum starts from a checked value.
    if (issuedAt > now + realmClockSkew) throwInvalidToken();
    if (roles.empty() || roles.size() > maximumRealmRoles) throwInvalidToken();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        // Each role is searched for among those after it, so [requester, approver, requester]
        // fails at the first entry. The count was bounded above, which keeps this pairwise search
        // short.
        if (std::find(roles.begin() + static_cast<std::ptrdiff_t>(i) + 1, roles.end(), roles[i]) != roles.end()) {
            throwInvalidToken();
        }
    }
    // A routing credential must carry no rights at all, while any other kind needs at least one.
    if (kind == RealmCredentialKind::routing) {
        if (!rights.empty()) throwInvalidToken();
    } else if (rights.empty() || rights.size() > maximumRealmRights) {
        throwInvalidToken();
    }
    RealmCredential credential{std::move(realmFactText), std::move(deviceKey), std::move(roles), issuedAt,
                               std::move(rights)};
    // 11. Exactly the canonical credential facts: pins protocol_version and
    // token_type, refuses anything extra or repeated.
    const std::vector<Fact> canonical = realmCredentialFacts(credential, kind);
    requireRealmFactSet(facts, canonical);
    // 12. The device key is a point on the curve.
    (void)crypto::P256PublicKey::fromCompressed(credential.devicePublicKey);
    // 13. The rights' texts.
    for (const RealmRight& right : credential.scopes) {
        if (std::find(realmRightOperations.begin(), realmRightOperations.end(), right.operation) == realmRightOperations.end()) {
            throwInvalidToken();
        }
        if (!isRealmFactText(right.scope.vault) || !isRealmFactText(right.scope.item) ||
            !isRealmFactText(right.scope.field)) {
            throwInvalidToken();
        }
    }
    // 14. The message block is signed by the credential's own device key.
    if (shape == RealmTokenShape::message) {
        // Block 1 exists because step 5 required two blocks for this shape. The algorithm is
        // compared as well as the key bytes, which mean a P-256 key only under secp256r1.
        const auto& external = parsed.block(1).externalKey;
        if (!external || external->algorithm != biscuit::Algorithm::secp256r1 ||
            external->key != credential.devicePublicKey) {
            throwInvalidToken();
        }
    }
    // The token is moved out last because authority and facts refer into it up to here.
    return RealmCredentialToken{std::move(credential), std::move(parsed)};
}

}  // namespace

Bytes appendRealmMessage(const biscuit::Token& credentialToken, const ApproverSigningKey& signer,
                         std::vector<Fact> facts) {
    // Sealing comes after the append, as a sealed token takes no further blocks. The signer is not
    // compared with the credential here; mintRealmMessage does that before calling.
    const std::vector<Fact> block = realmFactBlock(std::move(facts));
    const biscuit::Token appended = biscuit::appendThirdParty(credentialToken, block, signer.privateKey());
    return biscuit::serialize(biscuit::seal(appended));
}

RealmMintedMessage mintRealmMessage(ByteView credentialToken, RealmCredentialKind kind,
                                    const ApproverSigningKey& signer, std::string_view rootPublicKey,
                                    std::string_view realm, Seconds now, std::vector<Fact> facts,
                                    const std::function<void(const RealmCredential&)>& checks) {
    RealmCredentialToken read =
        readRealmCredential(credentialToken, rootPublicKey, realm, now, RealmTokenShape::credential, kind);
    // The caller's checks may throw to stop the minting before a signature is made; an empty
    // function means there are none.
    if (checks) checks(read.credential);
    // Without this, a wrong device key would still produce a token, which readers would then
    // refuse at step 14.
    requireRealmSigner(signer, read.credential);
    Bytes token = appendRealmMessage(read.token, signer, std::move(facts));
    return RealmMintedMessage{std::move(token), std::move(read.credential)};
}

}  // namespace velthor::identity
