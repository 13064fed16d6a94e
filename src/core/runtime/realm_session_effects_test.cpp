// The effects of a realm session with logic of their own: the approving
// side's SSH signing (key check, flags, reuse and export) and the requesting
// side's response validation, each against a native SSH function that
// records the calls it gets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "core/runtime/realm_session_effects.hpp"
#include "base/base64.hpp"
#include "identity/errors.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_session_effects_test {

using identity::RealmOperation;
using identity::RealmOutcome;
using identity::RealmResultKind;

// The leading length of 11 counts the characters of "ssh-ed25519"; two filler bytes follow in
// place of key data. At 17 bytes the blob is not a multiple of three, so its base64 needs padding,
// which the unpadded case below depends on.
const Bytes kBlob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 7, 7};
// Built from kBlob during dynamic initialization, which runs from top to bottom within one source
// file, so this must stay below it.
const std::string kKeyText = "ssh-ed25519 " + base::encodeBase64(kBlob) + " deploy@host";

// Records every call as parsed JSON; answers `answer`, or throws when `fails`.
struct RecordingNative {
    // Calls are kept in the order they arrive, including those that then fail.
    std::vector<nlohmann::json> calls;
    bool fails = false;
    // The returned function captures `this`, so the recorder must outlive it and must not be moved
    // while it is in use.
    core::ssh::NativeFunction function() {
        return [this](ByteView message) {
            // Recording comes before the throw, and parsing doubles as a check: a message that is
            // not valid JSON makes the call itself throw.
            calls.push_back(nlohmann::json::parse(message.begin(), message.end()));
            if (fails) throw std::runtime_error("native failure");
            return SecretBytes(std::string_view("native-answer"));
        };
    }
};

// Scope, blob and input are fixed, so a test varies nothing but the flags and the export
// permission.
RealmOperation::SSHSign signRequest(std::int64_t flags, bool allowExport) {
    return RealmOperation::SSHSign{{"Infra", "Deploy key", "private_key"}, kBlob, Bytes{'d', 'a', 't', 'a'}, flags,
                                   allowExport};
}

// The private key is a readable marker, not a real key, so a test can recognize it in a native
// call or an exported result.
core::vault::OnePasswordSSHMaterial keyWithText(std::string text) {
    return {SecretBytes(std::string_view("PRIVATE")), std::move(text)};
}

// The error case of a refusal as text ("invalidToken", "invalidReply"), "ok"
// when nothing was thrown, "other" for anything else.
std::string refusalOf(const std::function<void()>& action) {
    // Anything thrown that is not a std::exception is not caught here and goes on to the test
    // framework.
    try {
        action();
        return "ok";
    } catch (const identity::RealmProtocolError& error) {
        return identity::rawName(error.code());
    } catch (const std::exception&) {
        return "other";
    }
}

TEST(RealmSessionSSHExecute, RefusesEveryMismatchBeforeAnyNativeCall) {
    struct Case {
        const char* name;
        std::string keyText;
        std::int64_t flags;
        bool reuse;
        bool allowExport;
    };
    // Each case breaks one rule and keeps the rest valid. The first four spoil the key text, the
    // next two step just outside the flag range (4294967296 is one past the largest 32-bit value),
    // and the last has a matching key and flags, so the missing export permission alone can refuse
    // it.
    const Case cases[] = {
        {"type alone", "ssh-ed25519", 0, false, false},
        {"blob not base64", "ssh-ed25519 !!notbase64!!", 0, false, false},
        {"blob of another key", "ssh-ed25519 " + base::encodeBase64(Bytes{1, 2, 3}), 0, false, false},
        {"unpadded blob", "ssh-ed25519 " + base::encodeBase64(kBlob, base::Base64Form::standardUnpadded), 0, false,
         false},
        {"flags past 32 bits", kKeyText, 4294967296, false, false},
        {"negative flags", kKeyText, -1, false, false},
        {"reuse without export", kKeyText, 0, true, false},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case ties the empty call list below to that case and no other.
        RecordingNative native;
        const auto request = signRequest(c.flags, c.allowExport);
        EXPECT_EQ(refusalOf([&] { (void)signWithSSHKey(request, keyWithText(c.keyText), c.reuse, native.function()); }),
                  "invalidToken")
            << c.name;
        EXPECT_TRUE(native.calls.empty()) << c.name;
    }
}

TEST(RealmSessionSSHExecute, SignsWithoutReuseAndExportsTheKeyWithReuse) {
    // One recorder serves both halves of the test, so the count of 1 from the signing must still
    // be 1 after the export.
    RecordingNative native;
    // Runs of spaces separate pieces; the comment is ignored.
    const auto signature = signWithSSHKey(signRequest(4294967295, false),
                                          keyWithText("ssh-ed25519   " + base::encodeBase64(kBlob)), false,
                                          native.function());
    EXPECT_EQ(signature.kind, RealmResultKind::sshSignature);
    EXPECT_EQ(signature.bytes.view(), "native-answer");
    // ASSERT rather than EXPECT, because calls[0] below would be read out of bounds if nothing had
    // been recorded.
    ASSERT_EQ(native.calls.size(), 1U);
    // The whole object is compared, so an extra field, such as a signature, would fail as surely
    // as a missing one. Byte fields travel as base64 and flags as a number; 4294967295 is the
    // highest value the range check lets through.
    const nlohmann::json expected{{"op", "sign"},
                                  {"privateKey", base::encodeBase64(base::asBytes("PRIVATE"))},
                                  {"publicKey", base::encodeBase64(kBlob)},
                                  {"payload", base::encodeBase64(base::asBytes("data"))},
                                  {"flags", 4294967295U}};
    EXPECT_EQ(native.calls[0], expected);

    // Here the request allows export and reuse is asked for, the one combination that returns the
    // private key. The bytes must be the marker itself, not the native answer.
    const auto exported = signWithSSHKey(signRequest(0, true), keyWithText(kKeyText), true, native.function());
    EXPECT_EQ(exported.kind, RealmResultKind::sshKey);
    EXPECT_EQ(exported.bytes.view(), "PRIVATE");
    EXPECT_EQ(native.calls.size(), 1U) << "an exported key needs no native call";
}

TEST(RealmSessionSSHExecute, OperationAndResolutionOfDifferentKindsAreRefused) {
    RecordingNative native;
    const auto access = RealmOperation::access({schema::RealmAccess{"db", schema::RealmPermission::read, "Infra"}});
    const auto sign = RealmOperation::sshSign({"Infra", "Deploy key", "private_key"}, kBlob, Bytes{1}, 0, false);
    // Both directions are covered: an access operation with an SSH resolution, and an SSH
    // operation with an access resolution. Either way one of the two pointers tested in
    // executeRealmOperation is null.
    const std::pair<RealmOperation, core::approval::RealmResolution> mismatches[] = {
        {access, core::approval::RealmResolution::ssh({"v", "i", "private_key"})},
        {sign, core::approval::RealmResolution::access({})},
    };
    for (const auto& [operation, resolution] : mismatches) {
        asio::io_context context;
        // If the coroutine never completed, run() would return with no work left and this text
        // would remain, so a lost completion shows up as a failed comparison.
        std::string outcome = "pending";
        // A null vault works because the mismatch is refused before the vault is touched; moving
        // the vault read ahead of the pairing check would break this test.
        asio::co_spawn(context, executeRealmOperation(nullptr, native.function(), operation, resolution, std::nullopt),
                       [&](std::exception_ptr error, const core::approval::RealmProtectedResult&) {
                           // The handler receives failures as an exception_ptr, so the error is
                           // thrown again inside refusalOf to get its name the same way as in the
                           // synchronous tests.
                           outcome = error ? refusalOf([&] { std::rethrow_exception(error); }) : "ok";
                       });
        // run() drives the coroutine to its end on this thread, so the handler has set `outcome`
        // before it is compared, and the references it captured are still valid.
        context.run();
        EXPECT_EQ(outcome, "invalidToken");
    }
    EXPECT_TRUE(native.calls.empty());
}

// The parameters are the four fields that validateRealmResponse reads: outcome, kind, result and
// resolved list. The others get fixed fillers that do not affect these tests.
identity::VerifiedRealmResponse responseOf(RealmOutcome outcome, RealmResultKind kind, std::string_view result,
                                           std::optional<std::vector<schema::RealmResolvedAccess>> resolved) {
    return identity::VerifiedRealmResponse{.authority = {},
                                           .decidedAt = 1,
                                           .outcome = outcome,
                                           .resolved = std::move(resolved),
                                           .resolvedScope = std::nullopt,
                                           .resultKind = kind,
                                           .result = SecretBytes(result),
                                           .reuseUntil = std::nullopt,
                                           .expiresAt = 2,
                                           .cleanupProof = std::nullopt,
                                           .completion = identity::RealmCancellation(Bytes(32), Bytes(32), 2, {})};
}

TEST(RealmSessionValidateResponse, AccessAnswersMustDeliverTheResolvedItems) {
    const auto operation = RealmOperation::access({schema::RealmAccess{"db", schema::RealmPermission::read, "Infra"}});
    // The item id, requested name, vault name and vault id here are the ones repeated in the
    // matching JSON below.
    const std::vector<schema::RealmResolvedAccess> resolved{
        {"itemid", schema::RealmPermission::read, "db", "Infra", "vaultid"}};
    const std::string matching =
        R"([{"item":{"id":"itemid"},"requested":{"item":"db","vault":"Infra"},"vault":{"id":"vaultid"}}])";
    // Differs from the matching answer in the item id alone, so a refusal shows that the id is
    // compared and not just the requested names.
    const std::string otherItem =
        R"([{"item":{"id":"other"},"requested":{"item":"db","vault":"Infra"},"vault":{"id":"vaultid"}}])";
    struct Case {
        const char* name;
        RealmOutcome outcome;
        RealmResultKind kind;
        std::string result;
        std::optional<std::vector<schema::RealmResolvedAccess>> resolved;
        const char* expected;
    };
    // The first case is the valid baseline, and the next four each change one part of it. The last
    // two carry junk but are not approved, so they pass; "error with junk" even claims the kind
    // items, which shows that the outcome decides before the kind does.
    const Case cases[] = {
        {"matching items", RealmOutcome::approved, RealmResultKind::items, matching, resolved, "ok"},
        {"wrong kind", RealmOutcome::approved, RealmResultKind::none, matching, resolved, "invalidReply"},
        {"no resolved list", RealmOutcome::approved, RealmResultKind::items, matching, std::nullopt, "invalidReply"},
        {"another item", RealmOutcome::approved, RealmResultKind::items, otherItem, resolved, "invalidReply"},
        {"not JSON", RealmOutcome::approved, RealmResultKind::items, "junk", resolved, "invalidReply"},
        {"denied with junk", RealmOutcome::denied, RealmResultKind::none, "junk", std::nullopt, "ok"},
        {"error with junk", RealmOutcome::error, RealmResultKind::items, "junk", std::nullopt, "ok"},
    };
    for (const Case& c : cases) {
        RecordingNative native;
        const auto response = responseOf(c.outcome, c.kind, c.result, c.resolved);
        EXPECT_EQ(refusalOf([&] { validateRealmResponse(operation, response, native.function()); }), c.expected)
            << c.name;
        // Holds for the accepted answers too: item answers are compared without any help from the
        // native function.
        EXPECT_TRUE(native.calls.empty()) << c.name;
    }
}

TEST(RealmSessionValidateResponse, SSHAnswersAreCheckedByTheNativeFunction) {
    struct Case {
        const char* name;
        RealmOutcome outcome;
        RealmResultKind kind;
        std::int64_t flags;
        const char* expected;
        std::optional<nlohmann::json> call;  // none: no native call
    };
    const std::string blob = base::encodeBase64(kBlob);
    const std::string payload = base::encodeBase64(base::asBytes("data"));
    // Every response in this test carries the same result text, so the expected JSON shows where
    // it lands: in privateKey for an exported key, in signature for a signature, and nowhere when
    // the kind is none.
    const std::string result = base::encodeBase64(base::asBytes("RESULT"));
    // The "no result" call must leave the signature field out altogether. The last two cases use
    // the same oversized flags: approved is refused before a native call, while denied passes
    // because its outcome is tested first.
    const Case cases[] = {
        {"exported key", RealmOutcome::approved, RealmResultKind::sshKey, 5, "ok",
         nlohmann::json{{"op", "check_key"}, {"privateKey", result}, {"publicKey", blob}, {"payload", payload},
                        {"flags", 5}}},
        {"signature", RealmOutcome::approved, RealmResultKind::sshSignature, 5, "ok",
         nlohmann::json{{"op", "verify"}, {"signature", result}, {"publicKey", blob}, {"payload", payload},
                        {"flags", 5}}},
        {"no result", RealmOutcome::approved, RealmResultKind::none, 0, "ok",
         nlohmann::json{{"op", "verify"}, {"publicKey", blob}, {"payload", payload}, {"flags", 0}}},
        {"flags past 32 bits", RealmOutcome::approved, RealmResultKind::sshSignature, 4294967296, "invalidToken",
         std::nullopt},
        {"denied", RealmOutcome::denied, RealmResultKind::none, 4294967296, "ok", std::nullopt},
    };
    for (const Case& c : cases) {
        RecordingNative native;
        const auto operation = RealmOperation::sshSign({"Infra", "Deploy key", "private_key"}, kBlob,
                                                       Bytes{'d', 'a', 't', 'a'}, c.flags, false);
        const auto response = responseOf(c.outcome, c.kind, "RESULT", std::nullopt);
        EXPECT_EQ(refusalOf([&] { validateRealmResponse(operation, response, native.function()); }), c.expected)
            << c.name;
        // A case without an expected call must leave the recorder empty, whether validation passed
        // early (denied) or threw on the flags.
        if (c.call) {
            ASSERT_EQ(native.calls.size(), 1U) << c.name;
            EXPECT_EQ(native.calls[0], *c.call) << c.name;
        } else {
            EXPECT_TRUE(native.calls.empty()) << c.name;
        }
    }
    // The native refusal is the validation's.
    RecordingNative failing;
    // With this set the recorder throws std::runtime_error in place of an answer, standing for a
    // native check that rejects the signature.
    failing.fails = true;
    const auto operation = RealmOperation::sshSign({"v", "i", "private_key"}, kBlob, Bytes{1}, 0, false);
    // The expected text is "other" and not "invalidReply", because validation lets the native
    // exception through without turning it into a RealmProtocolError.
    EXPECT_EQ(refusalOf([&] {
                  validateRealmResponse(operation, responseOf(RealmOutcome::approved, RealmResultKind::sshSignature,
                                                              "sig", std::nullopt),
                                        failing.function());
              }),
              "other");
}

}  // namespace realm_session_effects_test
}  // namespace
}  // namespace velthor::core::runtime
