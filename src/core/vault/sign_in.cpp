// The SRP sign-in of a new session. The SRP arithmetic is the srp function's
// (the crypto bridge); this file only exchanges its values with the server:
//
//  1. Normalise the Secret Key (upper case, "-" removed): "A3" with 34 or "A2"
//     with 33 ASCII letters and digits, else invalidToken (nothing sent).
//  2. POST /api/v3/auth/start.
//  3. "device-not-registered" (first start only): keep the session ID, POST
//     /api/v1/device, forget the session ID and start once more.
//  4. The start reply: status "ok", the account key format and id equal to the
//     token's, method "SRPg-4096" (else authenticationFailed), a valid session
//     ID (else invalidResponse).
//  5. Secret a: 32 random bytes, wiped on every way out.
//  6. srp "public" -> A.  7. POST /api/v2/auth -> B.  8. The salt (<= 64 bytes).
//  9. The SRP identity.  10. srp "proof".  11. POST /api/v2/auth/confirm-key.
// 12. The server's proof must equal the expected one and K be 32 bytes
//     (else authenticationFailed).
// 13. Session key K; MAC key = HMAC-SHA256(K, the fixed phrase).
// 14. POST /api/v2/auth/complete, authenticated (counter 1).
// 15. "mfa" absent or null, "accountUuid" and "userUuid" texts (else
//     authenticationFailed); the account id is kept when it is an identifier.
// 16. The master unlock key (32 bytes) goes into the keyring under "mp".

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/vault/errors.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/settings.hpp"
#include "crypto/error.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace velthor::core::vault {

namespace {

struct SecretKeyParts {
    std::string format;
    std::string id;
};

SecretKeyParts secretKeyParts(std::string_view secretKey) {
    std::string normalised;
    normalised.reserve(secretKey.size());
    for (char c : secretKey) {
        if (c == '-') {
            continue;
        }
        normalised.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    struct Wipe {
        std::string& text;
        ~Wipe() { base::secureWipe(text); }
    } wipe{normalised};
    for (char c : normalised) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            fail(protocol::OnePasswordErrorCode::invalidToken);
        }
    }
    const bool a3 = normalised.starts_with("A3") && normalised.size() == 34;
    const bool a2 = normalised.starts_with("A2") && normalised.size() == 33;
    if (!a3 && !a2) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    return {normalised.substr(0, 2), normalised.substr(2, 6)};
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// White space and newlines removed at both ends, then lower-cased.
std::string loginEmail(std::string_view email) {
    std::size_t begin = 0;
    std::size_t end = email.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(email.data());
    const auto length = static_cast<std::int32_t>(email.size());
    while (begin < end) {
        auto at = static_cast<std::int32_t>(begin);
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = static_cast<std::size_t>(at);
    }
    while (end > begin) {
        auto at = static_cast<std::int32_t>(end);
        UChar32 c = 0;
        U8_PREV(bytes, 0, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = static_cast<std::size_t>(at);
    }
    icu::UnicodeString text = unicode(email.substr(begin, end - begin));
    text.toLower(icu::Locale::getRoot());
    return utf8(text);
}

// base64url(SHA-256(SHA-256(skid) || SHA-256(lower(NFKD(login email))))).
std::string srpIdentity(std::string_view skid, std::string_view email) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || nfkd == nullptr) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }
    icu::UnicodeString decomposed = nfkd->normalize(unicode(email), status);
    if (U_FAILURE(status)) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }
    decomposed.toLower(icu::Locale::getRoot());
    const std::string folded = utf8(decomposed);
    const auto bytes = [](std::string_view text) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const auto first = crypto::sha256(bytes(skid));
    const auto second = crypto::sha256(bytes(folded));
    Bytes joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    const auto digest = crypto::sha256(joined);
    return encodeBase64URL(digest);
}

NativeValue deviceRecord(std::string_view deviceID) {
    return NativeValue(NativeValue::Object{
        {"clientName", std::string(settings::kClientName)},
        {"clientVersion", std::string(settings::kClientVersion)},
        {"model", std::string(settings::kDeviceModel)},
        {"name", std::string(settings::kDeviceName)},
        {"osName", std::string(settings::kOSName)},
        {"osVersion", operatingSystemVersion()},
        {"userAgent", std::string(settings::kUserAgent)},
        {"uuid", std::string(deviceID)},
    });
}

// 26 characters of A-Z and 2-7.
bool isSessionID(std::string_view text) noexcept {
    if (text.size() != 26) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
            return false;
        }
    }
    return true;
}

std::string readSessionID(const NativeValue& reply) {
    const std::string& sessionID = requiredString(reply, "sessionID");
    if (!isSessionID(sessionID)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    return sessionID;
}

bool textEquals(const NativeValue& value, std::string_view expected) noexcept {
    const auto* text = value.asString();
    return text != nullptr && *text == expected;
}

}  // namespace

asio::awaitable<void> NativeSession::signIn(const ServiceToken& token, const SRPFunction& srp) {
    auto self = shared_from_this();
    auto body = [self, &token, &srp]() -> asio::awaitable<void> { co_await self->runSignIn(token, srp); };
    co_await onActor(std::move(body));
}

asio::awaitable<void> NativeSession::runSignIn(const ServiceToken& token, const SRPFunction& srp) {
    // 1.
    const SecretKeyParts key = secretKeyParts(token.secretKey);
    const std::string email = loginEmail(token.email);
    const NativeValue start(NativeValue::Object{
        {"deviceUuid", deviceID_}, {"email", email}, {"skFormat", key.format}, {"skid", key.id}});
    const NativeValue device = deviceRecord(deviceID_);

    // 2 and 3.
    NativeValue started = co_await send("/api/v3/auth/start", start, false, false);
    if (textEquals(member(started, "status"), "device-not-registered")) {
        authentication_.sessionID = readSessionID(started);
        co_await send("/api/v1/device", device, false, true);
        authentication_.sessionID.reset();
        started = co_await send("/api/v3/auth/start", start, false, false);
    }

    // 4.
    if (!textEquals(member(started, "status"), "ok") ||
        !textEquals(member(started, "accountKeyFormat"), key.format) ||
        !textEquals(member(started, "accountKeyUuid"), key.id) ||
        !textEquals(member(member(started, "userAuth"), "method"), settings::kSRPMethod)) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }
    authentication_.sessionID = readSessionID(started);

    // 5. Wiped when it goes out of scope, whichever way.
    SecretBytes secretA;
    try {
        secretA = crypto::randomSecret(32);
    } catch (const crypto::CryptoError&) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }

    // 6.
    SRPInput publicInput{.op = "public", .secretA = secretA.clone()};
    const SecretBytes publicAnswer = srp(writeSRPInput(publicInput));
    const std::string sharedA = requiredString(readNativeValue(publicAnswer.span()), "sharedA");

    // 7.
    const NativeValue userA(NativeValue::Object{{"userA", sharedA}});
    const NativeValue exchanged = co_await send("/api/v2/auth", userA, false, false);
    const std::string sharedB = requiredString(exchanged, "userB");

    // 8 and 9.
    const Bytes salt = decodeBase64URL(requiredString(member(started, "userAuth"), "salt"), settings::kMaxSaltBytes);
    const std::string identity = srpIdentity(key.id, email);

    // 10.
    SRPInput proofInput{.op = "proof",
                        .secretA = secretA.clone(),
                        .sharedA = sharedA,
                        .sharedB = sharedB,
                        .srpX = token.srpX,
                        .salt = salt,
                        .identity = identity};
    const SRPProof proof = readSRPProof(srp(writeSRPInput(proofInput)).span());
    secretA.clear();

    // 11 and 12.
    const NativeValue confirm(NativeValue::Object{{"clientVerifyHash", proof.clientHash}});
    const NativeValue confirmed = co_await send("/api/v2/auth/confirm-key", confirm, false, false);
    if (!textEquals(member(confirmed, "serverVerifyHash"), proof.serverHash) || proof.key.size() != 32) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }

    // 13.
    sessionKey_ = proof.key.clone();
    auto macKey = crypto::hmacSha256(
        proof.key, ByteView(reinterpret_cast<const std::uint8_t*>(settings::kMACKeyPhrase.data()),
                            settings::kMACKeyPhrase.size()));
    authentication_.macKey = SecretBytes(ByteView(macKey));
    base::secureWipe(macKey.data(), macKey.size());

    // 14 and 15.
    const NativeValue complete(
        NativeValue::Object{{"client", std::string(settings::kClientIdentifier)}, {"device", device}});
    const NativeValue completed = co_await send("/api/v2/auth/complete", complete, true, false);
    const NativeValue& mfa = member(completed, "mfa");
    const auto* accountUuid = member(completed, "accountUuid").asString();
    if (!mfa.isNull() || accountUuid == nullptr || member(completed, "userUuid").asString() == nullptr) {
        fail(protocol::OnePasswordErrorCode::authenticationFailed);
    }
    if (isOnePasswordIdentifier(*accountUuid)) {
        accountID_ = *accountUuid;
    }

    // 16.
    SecretBytes master = decodeSecretBase64URL(token.muk.k, 32);
    if (master.size() != 32) {
        fail(protocol::OnePasswordErrorCode::invalidToken);
    }
    keys_.aes.insert_or_assign("mp", std::move(master));
}

}  // namespace velthor::core::vault
