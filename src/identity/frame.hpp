#pragma once
// What every realm token shares. A realm token is a Biscuit token whose blocks
// hold facts and nothing else; it is never evaluated as Datalog. It is accepted
// when its signatures verify, its blocks have the required shape and its facts
// are exactly the canonical facts rebuilt from the values read out of it.
//
// Two shapes exist: a credential token (the authority block only, signed by the
// realm root key, not sealed) and a message token (a credential token followed
// by exactly one block externally signed by the credential's device key, then
// sealed). Every creator and verifier of a realm token reads the credential part
// with readRealmCredential; every message is minted by mintRealmMessage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "biscuit/term.hpp"
#include "biscuit/token.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

// Size bounds, applied before anything is parsed.
inline constexpr std::size_t maximumRealmCredentialTokenBytes = 16'384;
inline constexpr std::size_t maximumRealmMessageTokenBytes = 2'097'152;
// Protocol times and integer facts lie in 0 ..< 2^53.
inline constexpr std::int64_t realmIntegerLimit = std::int64_t{1} << 53;
// How far an issue or decision time may lead the checker's clock.
inline constexpr Seconds realmClockSkew = 60;
// The protocol_version fact of every credential.
inline constexpr std::int64_t realmProtocolVersion = 3;
// A fact text has 1 to 512 UTF-8 bytes.
inline constexpr std::size_t maximumRealmFactTextBytes = 512;
// A device credential grants 1 to 32 rights; any credential 1 to 3 roles.
inline constexpr std::size_t maximumRealmRights = 32;
// The operations a right may name.
inline constexpr std::array<std::string_view, 3> realmRightOperations{"read", "ssh_sign", "write"};
inline constexpr std::size_t maximumRealmRoles = 3;

enum class RealmTokenShape { credential, message };
enum class RealmCredentialKind { device, routing };

// The credential read from a token, and the parsed token so that a message
// verifier can read the facts of the appended block.
struct RealmCredentialToken {
    RealmCredential credential;
    biscuit::Token token;

    // The facts of the appended block; for a token read in message shape only.
    std::span<const biscuit::Fact> messageFacts() const { return token.block(1).facts; }
};

// The frame reader. Checks, in this order (the order decides the error):
// the realm argument equals the root key text; the size bound of the shape
// (nothing parsed before); the root key text (VelthorIdentityError); the block
// count ceiling, then signatures, chain and proof (the Biscuit layer's errors);
// shape; no external signature on
// the authority block; facts only in every block; role and right facts; the
// realm, device_key and issued_at facts; realm, time, role and right counts; the
// exact canonical credential fact set; the device key as a point (the crypto
// layer's error); the rights' texts; and for a message the external key of the
// appended block being the device key. Rule failures are invalidToken.
RealmCredentialToken readRealmCredential(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                         Seconds now, RealmTokenShape shape, RealmCredentialKind kind);
// The same reader without the table of tokens that passed before: nothing of
// the token is kept once the caller drops the result. For a token read once
// whose facts carry secrets (an approval response holds item values).
RealmCredentialToken readRealmCredentialOnce(ByteView token, std::string_view rootPublicKey, std::string_view realm,
                                             Seconds now, RealmTokenShape shape, RealmCredentialKind kind);
// How many tokens the reader has read in full, rather than as a repeat of
// bytes that passed before (whose time checks alone run again); for tests.
std::size_t realmTokensReadFully() noexcept;

// 1 to 512 bytes of valid UTF-8 without U+0000.
bool isRealmFactText(std::string_view text) noexcept;

// 0 <= value < 2^53.
constexpr bool isRealmInteger(std::int64_t value) noexcept { return value >= 0 && value < realmIntegerLimit; }

// Term readers: the term must be of the kind (and, for integers, in range);
// else invalidToken.
std::string realmTextTerm(const biscuit::Term& term);
Bytes realmBytesTerm(const biscuit::Term& term);
std::int64_t realmIntTerm(const biscuit::Term& term);
bool realmBoolTerm(const biscuit::Term& term);

// The terms of the only fact named `name`; none or several is invalidToken.
const std::vector<biscuit::Term>& realmFactValues(std::string_view name, std::span<const biscuit::Fact> facts);

// The only fact named `name`, with exactly one term, read by `reader`.
template <class Reader>
auto realmFactValue(std::string_view name, std::span<const biscuit::Fact> facts, Reader reader)
    -> decltype(reader(std::declval<const biscuit::Term&>())) {
    const auto& terms = realmFactValues(name, facts);
    if (terms.size() != 1) throwInvalidToken();
    return reader(terms.front());
}

std::string realmTextFact(std::string_view name, std::span<const biscuit::Fact> facts);
Bytes realmBytesFact(std::string_view name, std::span<const biscuit::Fact> facts);
std::int64_t realmIntFact(std::string_view name, std::span<const biscuit::Fact> facts);
bool realmBoolFact(std::string_view name, std::span<const biscuit::Fact> facts);

// Fact builders, for the canonical fact lists of every token.
biscuit::Fact realmFact(std::string name, std::string_view text);
biscuit::Fact realmFact(std::string name, ByteView bytes);
biscuit::Fact realmIntegerFact(std::string name, std::int64_t value);
biscuit::Fact realmBooleanFact(std::string name, bool value);

// The content of a block holding exactly these facts, in this order, and
// nothing else (no context, rules, checks or scopes): the token layer writes an
// appended block from its facts alone.
std::vector<biscuit::Fact> realmFactBlock(std::vector<biscuit::Fact> facts);

// The acceptance rule of every block: as many facts as `expected`, the same set,
// and no fact twice. Else invalidToken.
void requireRealmFactSet(std::span<const biscuit::Fact> block, std::span<const biscuit::Fact> expected);

// SHA-256 of the token's exact bytes, 32 bytes: a request's name everywhere.
Bytes realmTokenDigest(ByteView token);

// The signer's compressed public key must be the credential's device key; else
// invalidToken.
void requireRealmSigner(const ApproverSigningKey& signer, const RealmCredential& credential);

// Steps 4 to 6 of minting: appends `facts` to the parsed credential token as a
// block externally signed by the signer (next key secp256r1), seals and
// serializes. The Biscuit layer's errors pass unchanged.
Bytes appendRealmMessage(const biscuit::Token& credentialToken, const ApproverSigningKey& signer,
                         std::vector<biscuit::Fact> facts);

struct RealmMintedMessage {
    Bytes token;                 // the sealed message token
    RealmCredential credential;  // the credential it was minted on
};

// The message-minting sequence: reads the credential token (credential shape,
// the given kind) against the root key, realm and now; runs the token's own
// checks on the credential read (`checks`, may be empty); requires the signer to
// be the credential's device key; appends the facts as an externally signed
// block, seals and serializes.
RealmMintedMessage mintRealmMessage(ByteView credentialToken, RealmCredentialKind kind,
                                    const ApproverSigningKey& signer, std::string_view rootPublicKey,
                                    std::string_view realm, Seconds now, std::vector<biscuit::Fact> facts,
                                    const std::function<void(const RealmCredential&)>& checks = {});

}  // namespace velthor::identity
