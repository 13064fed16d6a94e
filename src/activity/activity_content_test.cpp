/*
 * Checks the written and read forms of an activity content against fixed bytes and tags, and
 * checks which log stages each failure leaves behind. Local forms use one known summary and one
 * known key, whose tags were computed outside this code. Remote forms use substitute openers that
 * either throw or return a prepared request, so no real packet is verified. Most failure checks
 * capture the activity log in a scope of their own and compare the complete list of stages, which
 * also catches a failure that is logged twice.
 */
#include "activity/activity_content.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/base64.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"
#include "schema/json_codec.hpp"

namespace velthor::activity {
namespace {
namespace activity_content_test {

using schema::Json;

// The summary whose canonical bytes and tags below were computed with:
//   /usr/bin/python3 -c '
//   import json,hmac,hashlib,base64
//   s={"requestID":"-_8B","requestDigest":"_-4","title":"Deploy \"prod\" /srv \u2603","expiresAt":1700000900,
//      "approval":"review","isSSH":False,"model":"m","project":"/srv/app","scope":"Read Database \u00b7 Production"}
//   for broker in (False,True):
//     c=json.dumps({"broker":broker,"pending":3,"summary":s},sort_keys=True,separators=(",",":"),ensure_ascii=False).encode()
//     print(c.decode())
//     print(base64.urlsafe_b64encode(hmac.new(b"activity-key-0123456789",c,hashlib.sha256).digest()).rstrip(b"=").decode())'
RealmActivitySummary knownSummary() {
    // The quotes, slashes and non-ASCII characters exercise the escaping rules of the canonical
    // text. isSSH keeps its default, which the expected text shows as false. Changing a value here
    // means computing the canonical text and both tags again.
    RealmActivitySummary summary;
    summary.requestID = "-_8B";
    summary.requestDigest = "_-4";
    summary.title = "Deploy \"prod\" /srv \u2603";
    summary.expiresAt = 1'700'000'900;
    summary.approval = RealmActivitySummary::Approval::review;
    summary.model = "m";
    summary.project = "/srv/app";
    summary.scope = "Read Database \u00B7 Production";
    return summary;
}
// Adjacent raw literals join into one string without line breaks. Keys are in byte order at both
// levels, so "requestDigest" comes before "requestID" because 'D' sorts before 'I'.
const char* const kCanonicalFalse =
    R"({"broker":false,"pending":3,"summary":{"approval":"review","expiresAt":1700000900,"isSSH":false,"model":"m",)"
    R"("project":"/srv/app","requestDigest":"_-4","requestID":"-_8B","scope":"Read Database · Production",)"
    R"("title":"Deploy \"prod\" /srv ☃"}})";
// Both tags cover the same count and summary under the key in keyed(); only the broker flag
// differs, which is enough to change the whole tag.
const char* const kTagFalse = "M637RwR-eICz1U5vkVPzkW-B4E51II6PLgFxjTYzH1A";
const char* const kTagTrue = "Dmh8nnSCnH-TM10BdqgwfW71p1sEnR6aqB_ihAb0wrk";

// The key text must equal the one in the command above, or neither tag matches. The opener stays
// absent because local forms do not use it.
ActivityCoding keyed() {
    return ActivityCoding{.opener = std::nullopt,
                          .authenticationKey =
                              std::make_shared<const base::SecretBytes>(std::string_view("activity-key-0123456789"))};
}

// Captures the activity log for one test.
struct ActivityLog {
    // Must stay declared before scope: members are initialized in declaration order and scope is
    // built from sink. Destruction runs in reverse, so scope ends while this member still holds
    // the sink.
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    platform::ScopedLogSink scope{sink};

    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines()) {
            EXPECT_EQ(line.category, "activity");
            EXPECT_EQ(line.subsystem, "me.qlx.velthor");
            // Keeps only the leading "stage=..." part, since type and code are checked in a test
            // of their own. A message without a space would be kept whole.
            const auto space = line.message.find(' ');
            out.push_back(line.message.substr(0, space));
        }
        return out;
    }
};

using Stages = std::vector<std::string>;

// A round trip alone would still pass if writer and reader changed in the same way. The fixed text
// and tags catch such a change, which would make forms already written unreadable.
TEST(ActivityContentTest, LocalFormMatchesTheCanonicalBytesAndTags) {
    EXPECT_EQ(canonicalLocalState(false, 3, knownSummary()), kCanonicalFalse);
    const RealmActivityContent content{std::nullopt, 3, knownSummary(), false};
    const Json written = encodeActivityContent(content, keyed());
    EXPECT_EQ(written.at("tag"), kTagFalse);
    // A false flag is left out of the written form although the tag covers it, so the read below
    // also checks that absence means false.
    EXPECT_FALSE(written.contains("broker"));
    EXPECT_FALSE(written.contains("packet"));
    EXPECT_EQ(decodeActivityContent(written, keyed()), content);

    const RealmActivityContent broker{std::nullopt, 3, knownSummary(), true};
    const Json brokerWritten = encodeActivityContent(broker, keyed());
    EXPECT_EQ(brokerWritten.at("tag"), kTagTrue);
    EXPECT_EQ(brokerWritten.at("broker"), true);
    EXPECT_EQ(decodeActivityContent(brokerWritten, keyed()), broker);
}

TEST(ActivityContentTest, AlteredLocalFormsReadAsEmpty) {
    const Json good = encodeActivityContent(RealmActivityContent{std::nullopt, 3, knownSummary(), false}, keyed());
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // The cases stop at different checks. The 42- and 44-character tags fail on length, and
    // pending 0 fails before the tag is examined. A changed broker flag, count or title keeps a
    // well-formed tag of 43 characters that no longer matches the recomputed one.
    const std::vector<Case> cases{
        {"42-character tag", [](Json& j) { j["tag"] = std::string(kTagFalse).substr(1); }},
        {"44-character tag", [](Json& j) { j["tag"] = std::string(kTagFalse) + "A"; }},
        {"broker added, tag unchanged", [](Json& j) { j["broker"] = true; }},
        {"other pending", [](Json& j) { j["pending"] = 4; }},
        {"other summary", [](Json& j) { j["summary"]["title"] = "Deploy"; }},
        {"tag of the broker form", [](Json& j) { j["tag"] = kTagTrue; }},
        {"summary missing", [](Json& j) { j.erase("summary"); }},
        {"pending 0 with a tag", [](Json& j) { j["pending"] = 0; }},
        {"pending 3 without a tag", [](Json& j) { j.erase("tag"); }},
        {"bad approval", [](Json& j) { j["summary"]["approval"] = "later"; }},
    };
    for (const Case& c : cases) {
        // A new capture for each case makes the comparison below require exactly one line from
        // that case.
        ActivityLog log;
        Json altered = good;
        c.change(altered);
        EXPECT_EQ(decodeActivityContent(altered, keyed()), RealmActivityContent::empty()) << c.name;
        EXPECT_EQ(log.stages(), Stages{"stage=local-authentication"}) << c.name;
    }
    // Shows that the cases fail because of their change, not because the starting form is
    // unreadable.
    EXPECT_EQ(decodeActivityContent(good, keyed()).summary, knownSummary()) << "the unchanged form still reads";
}

TEST(ActivityContentTest, EmptyFormsAndWritingFailures) {
    {
        // No key is passed here. The empty log shows that the empty form is read without looking
        // for one, as a failed lookup would leave an "authentication-key" line.
        ActivityLog log;
        EXPECT_EQ(decodeActivityContent(Json::parse(R"({"pending":0})")), RealmActivityContent::empty());
        EXPECT_EQ(decodeActivityContent(Json::object()), RealmActivityContent::empty());
        EXPECT_TRUE(log.stages().empty());
        EXPECT_EQ(encodeActivityContent(RealmActivityContent::empty()).dump(), R"({"pending":0})");
    }
    EXPECT_THROW(decodeActivityContent(Json::array()), schema::JsonDecodingError);
    {
        // The count is checked before the packet: the first input stops at its text count, while
        // the second has a valid count and stops at its numeric packet.
        ActivityLog log;
        EXPECT_EQ(decodeActivityContent(Json::parse(R"({"pending":"3"})")), RealmActivityContent::empty());
        EXPECT_EQ(decodeActivityContent(Json::parse(R"({"pending":2,"packet":7})")), RealmActivityContent::empty());
        EXPECT_EQ(log.stages(), (Stages{"stage=pending", "stage=packet"}));
    }
    const RealmActivityContent noSummary{std::nullopt, 3, std::nullopt, false};
    // Gives the failure's code, or an empty optional when the body does not throw. Exceptions of
    // another type pass through and fail the test.
    const auto failureOf = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const RealmActivityContentFailure& failure) {
            return std::optional(failure.code());
        }
        return std::optional<RealmActivityContentError>();
    };
    // A key is supplied, so the missing summary is the only possible cause. Writing and validating
    // must report the same code.
    EXPECT_EQ(failureOf([&] { encodeActivityContent(noSummary, keyed()); }), RealmActivityContentError::missingSummary);
    EXPECT_EQ(failureOf([&] { noSummary.validateLocalForm(keyed()); }), RealmActivityContentError::missingSummary);
    {
        // No key in the coding and none provisioned: writing fails, reading
        // gives the empty content with exactly one log line.
        ActivityLog log;
        const RealmActivityContent local{std::nullopt, 3, knownSummary(), false};
        EXPECT_EQ(failureOf([&] { encodeActivityContent(local); }), RealmActivityContentError::missingAuthenticationKey);
        EXPECT_EQ(log.stages(), Stages{"stage=authentication-key"});
        const Json written = encodeActivityContent(local, keyed());
        // A second capture keeps the line from the failed write above out of the count for the
        // read.
        ActivityLog readLog;
        EXPECT_EQ(decodeActivityContent(written), RealmActivityContent::empty());
        EXPECT_EQ(readLog.stages(), Stages{"stage=authentication-key"});
    }
    {
        // Pending 0 with a summary is written in the local form, and reads as empty.
        const RealmActivityContent zero{std::nullopt, 0, knownSummary(), false};
        const Json written = encodeActivityContent(zero, keyed());
        EXPECT_EQ(written.at("pending"), 0);
        EXPECT_TRUE(written.contains("tag"));
        ActivityLog log;
        EXPECT_EQ(decodeActivityContent(written, keyed()), RealmActivityContent::empty());
        // The count below 1 together with a tag causes this failure; the tag, though correctly
        // computed, is not compared.
        EXPECT_EQ(log.stages(), Stages{"stage=local-authentication"});
    }
}

// Builds a verified request without any verification. The request ID bytes 1, 2, 3 become "AQID"
// in base64url, and the 33-byte device key becomes the requester text; RemoteForms checks both.
identity::VerifiedRealmRequest verifiedAccess() {
    schema::RealmContext context;
    context.description = "Rotate the key";
    identity::RealmRequestInput input("realm", "https://broker.invalid", base::Bytes{1, 2, 3},
                                      identity::RealmOperation::access({schema::RealmAccess{
                                          "db", schema::RealmPermission::read, "prod"}}),
                                      context, base::Bytes(65, 4), "reply", 1'700'000'000, 1'700'000'900);
    identity::VerifiedRealmRequest verified{std::move(input), base::Bytes{9}, {}, base::Bytes(32, 7)};
    verified.authority.devicePublicKey = base::Bytes(33, 2);
    return verified;
}

TEST(ActivityContentTest, RemoteForms) {
    // 3072 bytes give 3072 / 3 * 4 = 4096 characters, the longest text accepted, so a single
    // further character crosses the limit.
    const std::string packet = base::encodeBase64URL(base::Bytes(3072, 0x5a));  // 4096 characters
    ASSERT_EQ(packet.size(), 4096u);
    // Throws for any bytes, so a packet that decodes gets as far as the "verify" stage and no
    // further.
    const ActivityCoding failing{.opener = RealmActivityPacketOpener{[](const base::Bytes&) -> identity::VerifiedRealmRequest {
                                     throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
                                 }},
                                 .authenticationKey = nullptr};
    // The summary and the flag are not written with a packet.
    const Json written = encodeActivityContent(RealmActivityContent{packet, 5, knownSummary(), true});
    EXPECT_EQ(written, (Json{{"packet", packet}, {"pending", 5}}));
    {
        ActivityLog log;
        // The packet and the count of 5 survive the failed verification; only the summary is
        // absent.
        EXPECT_EQ(decodeActivityContent(written, failing), (RealmActivityContent{packet, 5, std::nullopt, false}));
        EXPECT_EQ(log.stages(), Stages{"stage=verify"});
    }
    struct Count {
        Json pending;
        std::int64_t expected;
    };
    // A null here means that "pending" is left out of the JSON. Counts below 2 read as 1, since
    // the packet itself is one pending request, and larger ones are kept.
    for (const Count& c : std::vector<Count>{{nullptr, 1}, {0, 1}, {1, 1}, {-4, 1}, {2, 2}, {7, 7}}) {
        Json value{{"packet", packet}};
        if (!c.pending.is_null()) value["pending"] = c.pending;
        EXPECT_EQ(decodeActivityContent(value, failing).pendingCount, c.expected) << c.pending.dump();
    }
    {
        ActivityLog log;
        // Contrasts the two outcomes: the text of 4097 characters is dropped and gives the empty
        // content, while the short text that is not base64url is kept as an unopened packet.
        EXPECT_EQ(decodeActivityContent(Json{{"packet", packet + "A"}, {"pending", 2}}, failing),
                  RealmActivityContent::empty());
        EXPECT_EQ(decodeActivityContent(Json{{"packet", "not base64!"}, {"pending", 2}}, failing).packet,
                  "not base64!");
        EXPECT_EQ(log.stages(), (Stages{"stage=oversize", "stage=base64"}));
    }
    // A packet that verifies: the summary of the verified request, item choice not considered.
    const ActivityCoding opening{.opener = RealmActivityPacketOpener{[](const base::Bytes& bytes) {
                                     // The opener must receive the decoded bytes, not the packet
                                     // text.
                                     EXPECT_EQ(bytes, base::Bytes(3072, 0x5a));
                                     return verifiedAccess();
                                 }},
                                 .authenticationKey = nullptr};
    const RealmActivityContent opened = decodeActivityContent(Json{{"packet", packet}, {"pending", 3}}, opening);
    // Stops the test here if there is no summary, because the lines below dereference it.
    ASSERT_TRUE(opened.summary.has_value());
    EXPECT_EQ(opened.summary->title, "Rotate the key");
    // The opener does not consider item choice, so this is direct; the same request gives review
    // in FromPendingRequests.
    EXPECT_EQ(opened.summary->approval, RealmActivitySummary::Approval::direct);
    EXPECT_EQ(opened.summary->scope, "Read db \u00B7 prod");
    EXPECT_EQ(opened.summary->requestID, "AQID");
    EXPECT_FALSE(opened.hasUnopenedPacket());
    EXPECT_EQ(presentationRequest(verifiedAccess()).requester, base::encodeBase64URL(base::Bytes(33, 2)));
}

TEST(ActivityContentTest, FromPendingRequests) {
    EXPECT_EQ(RealmActivityContent::fromPendingRequests({}), RealmActivityContent::empty());
    schema::RealmPresentationRequest unnamed = presentationRequest(verifiedAccess());
    // The same request twice still counts as 2: the count is the size of the list, with no search
    // for duplicates.
    const auto content = RealmActivityContent::fromPendingRequests({unnamed, unnamed});
    EXPECT_EQ(content.pendingCount, 2);
    EXPECT_FALSE(content.retainsBrokerCount);
    ASSERT_TRUE(content.summary.has_value());
    EXPECT_EQ(content.summary->approval, RealmActivitySummary::Approval::review) << "item choice considered";
    // An unopened packet needs a positive count as well as a missing summary, hence the opposite
    // result for count 0.
    EXPECT_TRUE((RealmActivityContent{"p", 1, std::nullopt, false}).hasUnopenedPacket());
    EXPECT_FALSE((RealmActivityContent{"p", 0, std::nullopt, false}).hasUnopenedPacket());
    // Passes with neither summary nor key, because a content with a packet does not need the local
    // form.
    EXPECT_NO_THROW((RealmActivityContent{"p", 3, std::nullopt, false}).validateLocalForm());
    EXPECT_NO_THROW(RealmActivityContent::empty().validateLocalForm());
}

// The failure line of a stage names the failure's type (as its domain too) and
// the integer code of the typed failures this log knows; 0 for any other.
TEST(ActivityContentTest, AFailureLineNamesTheTypeAndCodeOfTheFailure) {
    // The expected names come from the same helper the log uses, so the rows do not depend on how
    // it spells a type.
    const std::string contentType = platform::typeName(typeid(RealmActivityContentFailure));
    const std::string protocolType = platform::typeName(typeid(identity::RealmProtocolError));
    const std::string decodingType = platform::typeName(typeid(schema::JsonDecodingError));
    // Codes follow enumerator positions: missingSummary is the third, so its code is 2. The system
    // failure carries the errno value. The runtime_error has a message that must not show up, and
    // the thrown int covers a failure with no std::exception behind it.
    const struct {
        const char* name;
        std::exception_ptr failure;
        std::string type;
        std::int64_t code;
    } rows[] = {
        {"content failure",
         std::make_exception_ptr(RealmActivityContentFailure(RealmActivityContentError::missingSummary)), contentType, 2},
        {"protocol failure",
         std::make_exception_ptr(identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidReply)),
         protocolType, 1},
        {"decoding failure",
         std::make_exception_ptr(schema::JsonDecodingError(schema::JsonDecodingError::Kind::keyNotFound, "a", "b")),
         decodingType, 2},
        {"system failure", std::make_exception_ptr(std::system_error(EIO, std::generic_category())), "std::system_error",
         EIO},
        {"other failure", std::make_exception_ptr(std::runtime_error("secret request bytes")), "std::runtime_error", 0},
        {"no std::exception", std::make_exception_ptr(7), "unknown", 0},
    };
    for (const auto& row : rows) {
        ActivityLog log;
        logFailure("verify", row.failure);
        const auto lines = log.sink->lines();
        // Must hold before lines[0] is read.
        ASSERT_EQ(lines.size(), 1u) << row.name;
        // Comparing the whole message, not a part of it, also proves that the exception's own text
        // is not logged.
        EXPECT_EQ(lines[0].message, "stage=verify type=" + row.type + " domain=" + row.type +
                                        " code=" + std::to_string(row.code))
            << row.name;
    }
}

}  // namespace activity_content_test
}  // namespace
}  // namespace velthor::activity
