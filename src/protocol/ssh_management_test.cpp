/*
 * Tests the JSON coding of the SSH management messages and the validation of requests. Literal
 * documents fix the key spelling, which keys may be missing and which texts an enumeration
 * accepts, while round trips check that writing and reading agree. Validation is tested apart from
 * decoding, because a document can be well formed and still be refused as a request.
 */
#include "protocol/ssh_management.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "schema/json_codec.hpp"

namespace velthor::protocol {
namespace {

using schema::decodeJsonText;
using schema::encodeJsonText;
using schema::JsonDecodingError;

TEST(SSHManagementRequest, OnlyARequestWithoutVaultAndLeasePassesValidation) {
    // The refused rows use a lease of 0 and an empty vault text, which a check for content instead
    // of presence would let through. login and config both pass because the command plays no part.
    struct Case {
        SSHManagementRequest request;
        bool valid;
    } cases[] = {
        {{SSHCommand::login, std::nullopt, std::nullopt}, true},
        {{SSHCommand::config, std::nullopt, std::nullopt}, true},
        {{SSHCommand::login, std::nullopt, 0}, false},
        {{SSHCommand::status, std::string(), std::nullopt}, false},
    };
    for (const auto& [request, valid] : cases) {
        if (valid) {
            EXPECT_NO_THROW(request.validated());
        } else {
            try {
                request.validated();
                // Reached only when validated() returned without throwing, which for these rows is
                // the failure.
                ADD_FAILURE() << "accepted";
            } catch (const SSHManagementError& error) {
                EXPECT_EQ(error.code(), SSHManagementErrorCode::invalidRequest);
            }
        }
    }
}

TEST(SSHManagementRequest, NullMembersAreAbsentAndCommandsAreExactTexts) {
    const auto request = decodeJsonText<SSHManagementRequest>(R"({"command":"status","vaultID":null})");
    // The outer parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(request, (SSHManagementRequest{SSHCommand::status, std::nullopt, std::nullopt}));
    EXPECT_NO_THROW(request.validated());
    // The null that was read is not written back; the key is left out.
    EXPECT_EQ(encodeJsonText(request), R"({"command":"status"})");
    // The command has no fallback when its key is missing, although the struct has a default, and
    // "Status" below fails because case is not folded.
    EXPECT_THROW(decodeJsonText<SSHManagementRequest>(R"({"vaultID":"v"})"), JsonDecodingError);
    EXPECT_THROW(decodeJsonText<SSHManagementRequest>(R"({"command":"Status"})"), JsonDecodingError);
}

TEST(SSHStatus, SnakeCaseKeysWithOptionalEnabled) {
    // Leaves out vault_id and enabled, so the documents built from it below show that only enabled
    // may be null and that vault_id must be there.
    const std::string base =
        R"("login_state":"login_required","configured":true,"running":false,"lease_seconds":30,)"
        R"("socket_path":"/s","config_path":"/c")";
    const auto status = decodeJsonText<SSHStatus>("{" + base + R"(,"vault_id":"","enabled":null})");
    EXPECT_EQ(status.loginState, SSHLoginState::login_required);
    EXPECT_FALSE(status.enabled.has_value());
    EXPECT_EQ(status.leaseSeconds, 30);
    EXPECT_EQ(decodeJsonText<SSHStatus>(encodeJsonText(status)), status);
    EXPECT_THROW(decodeJsonText<SSHStatus>("{" + base + "}"), JsonDecodingError);  // no vault_id
    // A complete document except that the lease is quoted: a number given as text is not
    // converted.
    const std::string stringLease = R"({"login_state":"locked","configured":true,"running":false,"vault_id":"",)"
                                    R"("lease_seconds":"30","socket_path":"/s","config_path":"/c"})";
    EXPECT_THROW(decodeJsonText<SSHStatus>(stringLease), JsonDecodingError);
}

TEST(SSHManagementResponse, CodesAreTheCLIVocabularyOnly) {
    // An empty object is a valid response with all three members unset.
    EXPECT_EQ(decodeJsonText<SSHManagementResponse>("{}"), SSHManagementResponse{});
    const auto busy = decodeJsonText<SSHManagementResponse>(R"({"error":"authentication_busy"})");
    EXPECT_EQ(busy.error, SSHCLIErrorCode::authentication_busy);
    EXPECT_FALSE(busy.status || busy.vaults);
    // This text belongs to SSHManagementErrorCode, and the response's error member reads only the
    // texts of SSHCLIErrorCode.
    EXPECT_THROW(decodeJsonText<SSHManagementResponse>(R"({"error":"helperUnavailable"})"), JsonDecodingError);
    SSHManagementResponse listed;
    listed.vaults = std::vector<schema::VaultSummary>{{"v1", "One", std::nullopt}, {"v2", "Two", std::nullopt}};
    EXPECT_EQ(decodeJsonText<SSHManagementResponse>(encodeJsonText(listed)), listed);
}

TEST(SSHManagementResponse, TheCoreStatusReplyHasNoErrorMember) {
    SSHManagementResponse reply{
        .error = std::nullopt,
        .status = SSHStatus{.loginState = SSHLoginState::login_required, .configured = true, .enabled = false,
                            .running = false, .vaultID = "", .leaseSeconds = 0, .socketPath = "/s", .configPath = "/c"},
        .vaults = std::nullopt};
    // Parsing both sides makes key order and the line break inside the literal irrelevant, while
    // an extra "error" or "vaults" key, even a null one, would still fail the comparison.
    const auto json = nlohmann::json::parse(encodeJsonText(reply));
    EXPECT_EQ(json, nlohmann::json::parse(R"({"status":{"login_state":"login_required","configured":true,
        "enabled":false,"running":false,"vault_id":"","lease_seconds":0,"socket_path":"/s","config_path":"/c"}})"));
    // Makes the list present but empty. It must be written as [] and come back as present, unlike
    // the unset optional above, whose key is left out.
    reply.vaults.emplace();
    EXPECT_EQ(nlohmann::json::parse(encodeJsonText(reply))["vaults"], nlohmann::json::array());
    EXPECT_EQ(decodeJsonText<SSHManagementResponse>(encodeJsonText(reply)), reply);
}

}  // namespace
}  // namespace velthor::protocol
