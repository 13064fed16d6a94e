/*
 * Builds the signed subscription token by which an approver's routing credential registers its
 * push tokens with a relay origin. The facts are assembled first, but the rules on role,
 * environment and token format travel as a callback into mintRealmMessage, which runs them once
 * the credential has been read. A broken rule throws, so no token is returned.
 */
#include "identity/subscription.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "identity/frame.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;

// 32 to 256 bytes in lowercase hexadecimal.
constexpr std::size_t minimumPushTokenDigits = 64;
constexpr std::size_t maximumPushTokenDigits = 512;

bool isPushEnvironment(std::string_view environment) { return environment == "sandbox" || environment == "production"; }

}  // namespace

namespace VelthorIdentity {

bool isPushToken(std::string_view text) noexcept {
    // Two digits make a byte, so the count must be even: 66 digits (33 bytes) pass the length
    // test, 65 do not.
    if (text.size() < minimumPushTokenDigits || text.size() > maximumPushTokenDigits || text.size() % 2 != 0) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Bytes createRealmSubscription(ByteView credential, const ApproverSigningKey& signer,
                              const VelthorRootPublicKey& rootPublicKey, std::string_view realm,
                              std::string_view origin, std::string_view pushToken, std::string_view pushEnvironment,
                              RealmPushPresentation pushPresentation,
                              const std::optional<std::string>& liveActivityToken,
                              const std::optional<std::string>& activityUpdateToken, Seconds now) {
    // The input rules run after the credential is read and its role checked, so
    // that a bad credential keeps the frame reader's error.
    const auto checks = [&](const RealmCredential& routing) {
        requireRealmRole(routing, RealmRole::approver);
        if (!isPushEnvironment(pushEnvironment)) throwInvalidToken();
        // An empty push token is allowed and is still written as a fact. The two optional tokens
        // below differ: absence is expressed by nullopt, and a present but empty string is refused
        // for having fewer than 64 digits.
        if (!pushToken.empty() && !isPushToken(pushToken)) throwInvalidToken();
        if (liveActivityToken && !isPushToken(*liveActivityToken)) throwInvalidToken();
        if (activityUpdateToken && !isPushToken(*activityUpdateToken)) throwInvalidToken();
    };
    // A clock outside 0 ..< 2^53 fails in the frame reader; it must not
    // overflow here first.
    const Seconds expiresAt = isRealmInteger(now) ? now + realmSubscriptionLifetime : now;
    // The first seven facts are present in every subscription and keep this order; the optional
    // ones follow, so their positions depend on which are present.
    std::vector<Fact> facts;
    facts.push_back(realmFact("token_type", "realm_subscription"));
    facts.push_back(realmFact("realm", realm));
    facts.push_back(realmFact("origin", origin));
    facts.push_back(realmIntegerFact("issued_at", now));
    facts.push_back(realmIntegerFact("expires_at", expiresAt));
    facts.push_back(realmFact("push_token", pushToken));
    facts.push_back(realmFact("push_environment", pushEnvironment));
    // Only the sound presentation is written; for another value the fact is left out, and a reader
    // has to treat its absence as meaningful.
    if (pushPresentation == RealmPushPresentation::sound) {
        facts.push_back(realmFact("push_presentation", rawValue(pushPresentation)));
    }
    if (liveActivityToken) facts.push_back(realmFact("live_activity_token", std::string_view(*liveActivityToken)));
    if (activityUpdateToken) {
        facts.push_back(realmFact("activity_update_token", std::string_view(*activityUpdateToken)));
    }
    // The same now and realm go into the facts and into this call, so the credential is read at
    // the time the token states as issued_at.
    return mintRealmMessage(credential, RealmCredentialKind::routing, signer, rootPublicKey.base58(), realm, now,
                            std::move(facts), checks)
        .token;
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
