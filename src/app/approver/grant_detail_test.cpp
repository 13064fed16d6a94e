// The grant's derived members and the JSON of the reference values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/approver/approval_presentation.hpp"
#include "app/approver/reference_matching.hpp"
#include "app/approver/testing/approver_fixtures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::approver {
namespace {
namespace grant_detail_test {

using schema::JsonDecodingError;
using schema::RealmPermission;

schema::RealmPresentationRequest sshSignRequest(schema::RealmContext context, bool allowExport) {
    auto request = testing::accessRequest(7);
    request.operation = "ssh_sign";
    request.context = std::move(context);
    request.allowExport = allowExport;
    return request;
}

TEST(GrantDetailTest, TitlesAndSummaries) {
    auto request = testing::accessRequest(1, {testing::unresolved("v", "i")});
    EXPECT_EQ(ApproverGrantDetail{request}.title(), "Access items");
    EXPECT_FALSE(ApproverGrantDetail{request}.isSSH());
    request.context.description = "Deploy the site";
    request.context.model = "gpt";
    EXPECT_EQ(ApproverGrantDetail{request}.title(), "Deploy the site");
    EXPECT_EQ(ApproverGrantDetail{request}.path(), "");
    EXPECT_EQ(ApproverGrantDetail{request}.model(), "gpt");
    EXPECT_TRUE(ApproverGrantDetail{request}.needsItemChoice());

    const ApproverGrantDetail bare{sshSignRequest({}, false)};
    EXPECT_TRUE(bare.isSSH());
    EXPECT_EQ(bare.title(), "SSH \u00B7 SSH key");
    EXPECT_EQ(bare.sshSummary(), bare.title());

    schema::RealmContext context;
    context.sshOperation = "git push";
    context.clientName = "Agent";
    context.sessionTitle = "Fix build";
    context.destination = "build server";
    auto example = sshSignRequest(context, true);
    // The two scopes carry different item names. The display scope wins, so the first summary says
    // deploy key; the name scope key appears once the display scope is reset.
    example.scope = schema::RealmScope{"vault", "scope key", "f"};
    example.displayScope = schema::RealmScope{"Vault", "deploy key", "f"};
    EXPECT_EQ(ApproverGrantDetail{example}.sshSummary(),
              "SSH \u00B7 deploy key \u00B7 git push\nRequester: Agent\nSession: Fix build\nReported target: build server");
    example.displayScope.reset();
    example.context = {};
    // A description that is present but empty still adds its line, hence the trailing newline in
    // the expected text; the bare request above, with no description, has none.
    example.context.description = "";
    EXPECT_EQ(ApproverGrantDetail{example}.sshSummary(), "SSH \u00B7 scope key\n");
}

TEST(GrantDetailTest, DecisionsReuseAndSummaries) {
    auto readOnly = testing::accessRequest(2, {testing::unresolved("v", "i")});
    auto writing = testing::accessRequest(3, {testing::unresolved("v", "i", RealmPermission::write)});
    auto pending = readOnly;
    pending.decisionPending = true;
    // What separates the first two requests is the permission of their reference: asking for write
    // rules out approving but leaves denying open. A decision already pending closes both, even
    // for the request that otherwise allows them.
    const struct {
        schema::RealmPresentationRequest request;
        bool approve;
        bool deny;
    } cases[] = {{readOnly, true, true}, {writing, false, true}, {pending, false, false}};
    for (const auto& c : cases) {
        const ApproverGrantDetail grant{c.request};
        EXPECT_EQ(grant.allowsDecision(ApprovalDecision::approve), c.approve);
        EXPECT_EQ(grant.allowsDecision(ApprovalDecision::deny), c.deny);
    }

    // Reuse needs three things together: an SSH request, export allowed, and no decision pending.
    // Each refusal below lacks one of them; the last allows export but is no SSH request.
    EXPECT_TRUE(ApproverGrantDetail{sshSignRequest({}, true)}.allowsSSHApprovalReuse());
    EXPECT_FALSE(ApproverGrantDetail{sshSignRequest({}, false)}.allowsSSHApprovalReuse());
    auto decided = sshSignRequest({}, true);
    decided.decisionPending = true;
    EXPECT_FALSE(ApproverGrantDetail{decided}.allowsSSHApprovalReuse());
    auto exportable = readOnly;
    exportable.allowExport = true;
    EXPECT_FALSE(ApproverGrantDetail{exportable}.allowsSSHApprovalReuse());

    // Same request id, other expiry: same id and hash, not equal.
    auto later = readOnly;
    later.expiresAt += 60;
    const ApproverGrantDetail first{readOnly};
    const ApproverGrantDetail second{later};
    EXPECT_EQ(first.id(), second.id());
    // The hash leaves the expiry out. Equal grants still hash alike, as a hash container requires,
    // and equality keeps these two apart within one bucket.
    EXPECT_EQ(ApproverGrantDetailHash{}(first), ApproverGrantDetailHash{}(second));
    EXPECT_NE(first, second);

    readOnly.context.path = "/src/app";
    const ApproverGrantDetail grant{readOnly};
    GrantSummary summary = pendingSummary(readOnly);
    EXPECT_TRUE(grant.matches(summary));
    EXPECT_EQ(summary.path, "/src/app");
    // Matching takes in state, expiry and description. The summary is rebuilt before each later
    // change, so that one field at a time is off.
    summary.state = GrantState::approved;
    EXPECT_FALSE(grant.matches(summary));
    summary = pendingSummary(readOnly);
    summary.expiresAt += 1;
    EXPECT_FALSE(grant.matches(summary));
    summary = pendingSummary(readOnly);
    summary.description = "other";
    EXPECT_FALSE(grant.matches(summary));
}

// Decodes text that must be refused and hands back the kind of the error. Only JsonDecodingError
// is caught; another exception leaves the helper and fails the test.
template <class T>
JsonDecodingError::Kind refusal(const char* text) {
    try {
        (void)schema::decodeJsonText<T>(text);
    } catch (const JsonDecodingError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    // Reached only after an unwanted decode, to give the function a value. A test below also
    // expects this kind as a real answer, so the failure recorded above is what marks the case.
    return JsonDecodingError::Kind::dataCorrupted;
}

TEST(ReferenceJsonTest, CandidatesWithAndWithoutOptionals) {
    // An unknown key is skipped, and null for tags reads the same as a missing key, so the result
    // equals a candidate with just the four required values.
    const auto minimal = schema::decodeJsonText<ReferenceCandidate>(
        R"({"vault_id":"v","vault_name":"Vault","item_id":"i","item_title":"Item","other":1,"tags":null})");
    EXPECT_EQ(minimal, testing::candidate("v", "i", "Item", "Vault"));
    // Absent optionals are left out when writing, not written as null, and the unknown key is not
    // carried along. Both sides are parsed first, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(schema::encodeJsonText(minimal)),
              nlohmann::json::parse(R"({"vault_id":"v","vault_name":"Vault","item_id":"i","item_title":"Item"})"));

    auto full = minimal;
    full.fields = std::vector<ReferenceField>{
        ReferenceField{.id = "pw", .label = "Password", .nativeType = "CONCEALED", .section = std::nullopt},
        ReferenceField{.id = "h", .label = "Host", .nativeType = "STRING", .section = ReferenceField::Section{"s", "Server"}}};
    full.tags = std::vector<std::string>{"prod"};
    full.templateID = "001";
    const auto json = nlohmann::json::parse(schema::encodeJsonText(full));
    EXPECT_EQ(json["fields"][0], nlohmann::json::parse(R"({"id":"pw","label":"Password","nativeType":"CONCEALED"})"));
    EXPECT_EQ(json["fields"][1]["section"], nlohmann::json::parse(R"({"id":"s","label":"Server"})"));
    EXPECT_EQ(json["template_id"], "001");
    EXPECT_EQ(schema::decodeJsonText<ReferenceCandidate>(json.dump()), full);

    // A missing required key and one of the wrong type are told apart: no item_title is
    // keyNotFound, the number 3 is typeMismatch.
    EXPECT_EQ(refusal<ReferenceCandidate>(R"({"vault_id":"v","vault_name":"V","item_id":"i"})"),
              JsonDecodingError::Kind::keyNotFound);
    EXPECT_EQ(refusal<ReferenceCandidate>(R"({"vault_id":"v","vault_name":"V","item_id":"i","item_title":3})"),
              JsonDecodingError::Kind::typeMismatch);
    // A section may be null or absent, but one that is there must be complete: without its label
    // the whole field is refused.
    EXPECT_EQ(refusal<ReferenceField>(R"({"id":"f","label":"F","nativeType":"S","section":{"id":"s"}})"),
              JsonDecodingError::Kind::keyNotFound);
    EXPECT_EQ(schema::decodeJsonText<ReferenceField>(R"({"id":"f","label":"F","nativeType":"S","section":null})")
                  .section,
              std::nullopt);
}

TEST(ReferenceJsonTest, RequestedReferencesAndSourceMetadata) {
    const auto written = schema::decodeJsonText<RequestedReference>(R"({"reference":"op://v/i","permission":"write"})");
    EXPECT_EQ(written, (RequestedReference{"op://v/i", RealmPermission::write}));
    EXPECT_EQ(nlohmann::json::parse(schema::encodeJsonText(written)),
              nlohmann::json::parse(R"({"reference":"op://v/i","permission":"write"})"));
    EXPECT_EQ(refusal<RequestedReference>(R"({"reference":"op://v/i"})"), JsonDecodingError::Kind::keyNotFound);
    // The value has the right JSON type but names no known permission, so the kind is
    // dataCorrupted and not typeMismatch.
    EXPECT_EQ(refusal<RequestedReference>(R"({"reference":"op://v/i","permission":"admin"})"),
              JsonDecodingError::Kind::dataCorrupted);

    // Only the reference is required here; the null vault id reads as absent and is not written
    // back.
    const auto bare = schema::decodeJsonText<ReferenceSourceMetadata>(R"({"reference":"op://v/i","vault_id":null})");
    ReferenceSourceMetadata expectedBare;
    expectedBare.reference = "op://v/i";
    EXPECT_EQ(bare, expectedBare);
    EXPECT_EQ(nlohmann::json::parse(schema::encodeJsonText(bare)), nlohmann::json::parse(R"({"reference":"op://v/i"})"));
    // Every optional key is present, with fields as an empty array. It has to come back as an
    // empty array, since dropping it would make the round trip unequal.
    const char* fullText =
        R"({"reference":"r","fields":[],"tags":["t"],"vault_id":"vi","vault_name":"vn","item_id":"ii","item_title":"it","template_id":"tp"})";
    const auto full = schema::decodeJsonText<ReferenceSourceMetadata>(fullText);
    EXPECT_EQ(full.vaultName, std::optional<std::string>("vn"));
    EXPECT_EQ(full.itemTitle, std::optional<std::string>("it"));
    EXPECT_EQ(full.templateID, std::optional<std::string>("tp"));
    EXPECT_EQ(nlohmann::json::parse(schema::encodeJsonText(full)), nlohmann::json::parse(fullText));
    EXPECT_EQ(refusal<ReferenceSourceMetadata>(R"({"vault_id":"v"})"), JsonDecodingError::Kind::keyNotFound);
}

}  // namespace grant_detail_test
}  // namespace
}  // namespace velthor::app::approver
