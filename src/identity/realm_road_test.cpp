// One request along the whole road, on fixed clocks: credentials issued by the
// root key, the request made and published, opened by the approver, receipted,
// completed, answered with the completion as cleanup proof, sealed, opened by
// the requester and verified; the completion's cancellation matches it.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/relay_publication.hpp"
#include "identity/reply_envelope.hpp"

namespace velthor::identity {
namespace {

using namespace testing;

Bytes messageFact(const Bytes& token, const RealmWorld& world, Seconds now, std::string_view name) {
    return realmBytesFact(name, messageFactsOf(world, token, now));
}

TEST(RealmRoad, RequestToVerifiedResponse) {
    const RealmWorld world;
    const Seconds madeAt = testNow;
    const Seconds openedAt = madeAt + 4;  // the approver's clock
    const Seconds decidedAt = madeAt + 21;
    const Seconds receivedAt = madeAt + 23;  // the requester's clock

    // Credentials, each minted from the credential facts and signed by the root key.
    const ApproverSigningKey requesterKey{crypto::P256PrivateKey::generate()};
    const ApproverSigningKey approverKey{crypto::P256PrivateKey::generate()};
    const std::vector<RealmRight> rights{RealmRight("read", {"Staging", "*", "*"})};
    const Bytes requesterCredential =
        world.issue(requesterKey, RealmCredentialKind::device, {RealmRole::requester}, rights);
    const Bytes requesterRouting = world.issue(requesterKey, RealmCredentialKind::routing, {RealmRole::requester}, {});
    const Bytes approverCredential =
        world.issue(approverKey, RealmCredentialKind::device, {RealmRole::approver}, rights);
    const Bytes approverRouting = world.issue(approverKey, RealmCredentialKind::routing, {RealmRole::approver}, {});
    ASSERT_EQ(VelthorIdentity::verifyRealmCredential(approverCredential, world.rootKey, world.rootText, openedAt).roles,
              std::vector<RealmRole>{RealmRole::approver});

    // The requester makes and publishes the request.
    const RealmReplyKey replyKey;
    const VerifiedRealmRequest request = VelthorIdentity::createRealmRequest(
        requesterCredential, requesterKey, world.rootKey,
        accessRequestInput(world, replyKey.publicKey(), {{"db-password", RealmPermission::read, "Staging"}}, madeAt));
    const Bytes publication = VelthorIdentity::createRealmPublication(request, requesterRouting, requesterKey,
                                                                      world.rootKey, world.requestPublicKey());
    const Bytes packet = messageFact(publication, world, madeAt, "packet");
    const auto publicationDigest = crypto::sha256(packet);

    // The approver opens the packet with the realm's request key and shows it.
    const VerifiedRealmRequest shown =
        VelthorIdentity::openRealmPublication(packet, world.requestPrivateKey(), world.rootKey, testOrigin, openedAt);
    EXPECT_EQ(shown, request);
    const Bytes receipt = VelthorIdentity::createRealmReceipt(shown, publicationDigest, approverRouting, approverKey,
                                                              world.rootKey, openedAt);
    EXPECT_EQ(messageFact(receipt, world, openedAt, "publication_digest"),
              Bytes(publicationDigest.begin(), publicationDigest.end()));

    // The user approves: completion, response with the completion as proof, sealed reply.
    const Bytes completion =
        VelthorIdentity::createRealmCompletion(shown, publicationDigest, approverCredential, approverRouting,
                                               approverKey, world.rootKey, world.requestPublicKey(), decidedAt);
    const base::SecretBytes responseToken = VelthorIdentity::createRealmResponse(
        approverCredential, approverKey, world.rootKey,
        approvedAccess(shown, decidedAt, "{\"password\":\"correct horse\"}", completion));
    const Bytes envelope = VelthorIdentity::sealRealmReply(shown, responseToken);

    // The requester routes the envelope by its id, opens it and verifies the response.
    EXPECT_EQ(VelthorIdentity::realmReplyRequestID(envelope), request.input.requestID);
    const base::SecretBytes opened = replyKey.open(RealmReplyEnvelope{Bytes(envelope)}, request);
    EXPECT_TRUE(opened == responseToken);
    const VerifiedRealmResponse response =
        VelthorIdentity::verifyRealmResponse(opened, request, world.rootKey, receivedAt);
    EXPECT_EQ(response.outcome, RealmOutcome::approved);
    EXPECT_EQ(response.result.view(), "{\"password\":\"correct horse\"}");
    ASSERT_TRUE(response.cleanupProof);
    EXPECT_EQ(*response.cleanupProof, completion);
    EXPECT_TRUE(response.completion.matches(request));

    // Another device of the realm opens the completion's cancellation packet.
    const RealmCancellation cancellation =
        VelthorIdentity::openRealmCancellation(messageFact(completion, world, receivedAt, "packet"),
                                               world.requestPrivateKey(), world.rootKey, testOrigin, receivedAt);
    EXPECT_TRUE(cancellation.matches(request));
    EXPECT_EQ(cancellation.requestID(), response.completion.requestID());
    EXPECT_EQ(cancellation.requestDigest(), response.completion.requestDigest());
    EXPECT_EQ(cancellation.expiresAt(), response.completion.expiresAt());
    EXPECT_EQ(cancellation.authority(), response.completion.authority());
}

}  // namespace
}  // namespace velthor::identity
