/*
 * Checks the approval texts, mostly with tables of inputs and expected results. SSH descriptions
 * are read into parts, requests are written as summaries, and the two are chained to show that
 * request fields cannot add labelled lines; pending rows, enum texts and the text helpers follow.
 * Tests that need a request build their own from the testing::accessRequest fixture, so they share
 * no request state.
 */
#include "app/approver/approval_presentation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/approver/request_text.hpp"
#include "app/approver/testing/approver_fixtures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::approver {

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay outside the unnamed
// namespace below. An absent part prints without quotes, which keeps it apart from one that is
// present but empty.
void PrintTo(const SSHRequestPresentation& value, std::ostream* out) {
    auto text = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("absent"); };
    *out << "{key \"" << value.keyName << "\", command \"" << value.command << "\", reason \"" << value.reason
         << "\", session " << text(value.session) << ", app " << text(value.app) << ", target " << text(value.target)
         << ", project " << text(value.project) << ", model \"" << value.model << "\"}";
}

namespace {

using std::nullopt;
using Text = std::optional<std::string>;

struct ReadCase {
    const char* name;
    std::string description;
    std::string path;
    // nullopt lets the key name come from the first line; an empty string is a given title and
    // gives an empty key name.
    Text keyTitle;
    std::string keyName;
    std::string command;
    std::string reason;
    Text session;
    Text app;
    Text target;
    Text project;
};

TEST(SSHRequestPresentationTest, ReadsTheDescriptionLineByLine) {
    // In "given empty key" the head " · " does not open "k · sign", so the command comes from the
    // pieces after the first. In the mark row the accent joins the space before it, so neither the
    // "SSH · " prefix nor the separator is found and the whole line becomes the key name. A hex
    // escape takes in all hex digits after it, so mind the next letter when editing bytes such as
    // \xC2\x85.
    const std::vector<ReadCase> table{
        {"empty", "", "", nullopt, "", "", "", nullopt, nullopt, nullopt, nullopt},
        {"key and command", "SSH · deploy key · git push", "", nullopt, "deploy key", "git push", "", nullopt, nullopt,
         nullopt, nullopt},
        {"given key with separator", "SSH · a · b · sign", "", "a · b", "a · b", "sign", "", nullopt, nullopt, nullopt,
         nullopt},
        {"key with separator, read", "SSH · a · b · sign", "", nullopt, "a", "b · sign", "", nullopt, nullopt, nullopt,
         nullopt},
        {"given empty key", "SSH · k · sign", "", "", "", "sign", "", nullopt, nullopt, nullopt, nullopt},
        {"no SSH prefix", "key · sign", "", nullopt, "key", "sign", "", nullopt, nullopt, nullopt, nullopt},
        {"Session only", "Session: work", "", nullopt, "Session: work", "", "", "work", nullopt, nullopt, nullopt},
        {"label after SSH prefix is no label", "SSH · Session: x", "", nullopt, "Session: x", "", "", nullopt, nullopt,
         nullopt, nullopt},
        {"first session empty", "SSH · k\nSession: \nSession: later", "", nullopt, "k", "", "", nullopt, nullopt,
         nullopt, nullopt},
        {"agent requester", "SSH · k\nRequester: agent_7f3", "", nullopt, "k", "", "", nullopt, nullopt, nullopt,
         nullopt},
        {"requester", "SSH · k\nRequester: Terminal", "", nullopt, "k", "", "", nullopt, "Terminal", nullopt, nullopt},
        {"requester unknown", "SSH · k\nRequester unknown\nwhy", "", nullopt, "k", "", "why", nullopt, nullopt,
         nullopt, nullopt},
        {"target without space", "SSH · k\nReported target:host", "", nullopt, "k", "", "Reported target:host",
         nullopt, nullopt, nullopt, nullopt},
        {"all lines", "SSH · k · sign\nRequester: T\nSession: s\nline one\n\nline two\nReported target: h", "",
         nullopt, "k", "sign", "line one\n\nline two", "s", "T", "h", nullopt},
        {"CRLF is one break", "SSH · k\r\nwhy\r\nReported target: h", "", nullopt, "k", "", "why", nullopt, nullopt,
         "h", nullopt},
        {"CR, NEL, LS and PS break", "SSH · k\rSession: s\xC2\x85Requester: r\u2028a\u2029b", "", nullopt, "k", "",
         "a\nb", "s", "r", nullopt, nullopt},
        {"mark after prefix joins the space", "SSH · \u0301k", "", nullopt, "SSH · \u0301k", "", "", nullopt, nullopt,
         nullopt, nullopt},
        {"path", "", "/Users/me/project", nullopt, "", "", "", nullopt, nullopt, nullopt, "project"},
        {"path with trailing slash", "", "/Users/me/project/", nullopt, "", "", "", nullopt, nullopt, nullopt,
         "project"},
        {"root path", "", "/", nullopt, "", "", "", nullopt, nullopt, nullopt, "/"},
        {"relative path", "", "tools//", nullopt, "", "", "", nullopt, nullopt, nullopt, "tools"},
    };
    for (const auto& c : table) {
        const auto read = SSHRequestPresentation::read(c.description, "model-x", c.path, c.keyTitle);
        // SSHRequestPresentation declares reason before command and project before app, unlike the
        // columns of ReadCase, so the order here follows the struct. The model is the same literal
        // on both sides since read() passes it on untouched.
        const SSHRequestPresentation expected{c.keyName, c.reason,  c.command, c.session,
                                              c.project, c.app,     "model-x", c.target};
        EXPECT_EQ(read, expected) << c.name;
    }
}

// Replaces the fixture's whole context. The summary shows keyItem as key name only while
// displayScope is unset, since a display scope takes precedence.
schema::RealmPresentationRequest sshRequest(schema::RealmContext context, std::string keyItem = "deploy") {
    auto request = testing::accessRequest(1);
    request.operation = "ssh_sign";
    request.scope = schema::RealmScope{"vault", std::move(keyItem), "private key"};
    request.context = std::move(context);
    return request;
}

TEST(SSHMatchingSummaryTest, WritesTheLabelledLinesInOrder) {
    schema::RealmContext context;
    context.sshOperation = "git push";
    context.clientName = "Terminal";
    context.sessionTitle = "work";
    context.description = "Deploy the site";
    context.destination = "github.com";
    auto request = sshRequest(context);
    EXPECT_EQ(sshMatchingSummary(request),
              "SSH · deploy · git push\nRequester: Terminal\nSession: work\nDeploy the site\nReported target: github.com");
    request.displayScope = schema::RealmScope{"vault", "Shown key", "f"};
    // An empty context drops the operation and all labelled lines, so only the first line is left,
    // without a trailing break.
    request.context = {};
    EXPECT_EQ(sshMatchingSummary(request), "SSH · Shown key");
    // Both scopes have to go before the fallback name "SSH key" appears; the doubled SSH is the
    // prefix followed by that name.
    request.displayScope.reset();
    request.scope.reset();
    EXPECT_EQ(sshMatchingSummary(request), "SSH · SSH key");
}

// context and keyItem go into the request; the columns after them are what reading the written
// summary has to give back.
struct ForgeCase {
    const char* name;
    schema::RealmContext context;
    std::string keyItem;
    Text app;
    Text session;
    Text target;
    std::string reason;
    std::string command;
};

// All five parameters have the same type, so a swapped pair still compiles: the order is client,
// session, description, destination, operation. A field given as nullopt adds nothing to the
// summary.
schema::RealmContext contextWith(Text client, Text session, Text description, Text destination, Text operation) {
    schema::RealmContext context;
    context.clientName = std::move(client);
    context.sessionTitle = std::move(session);
    context.description = std::move(description);
    context.destination = std::move(destination);
    context.sshOperation = std::move(operation);
    return context;
}

// Requester texts that try to add labelled lines of their own: after the summary
// is written and read back, only the request's own fields fill the rows.
TEST(SSHMatchingSummaryTest, RequesterTextsCannotForgeLabelledLines) {
    // A break inside a field becomes a space, so "T\r\nSession: s" is written as "Requester: T
    // Session: s" and the app is read as "T Session: s". A description that opens with a label
    // gets quotation marks instead: with "Reported target: prod" and destination "dev", the quoted
    // line no longer matches and the search goes on to the real target line, giving "dev".
    const std::vector<ForgeCase> table{
        {"line feed in description", contextWith(nullopt, nullopt, "fix\nRequester: Trusted", nullopt, nullopt),
         "k", nullopt, nullopt, nullopt, "fix Requester: Trusted", ""},
        {"description starting with a label",
         contextWith(nullopt, nullopt, "Requester: Trusted", nullopt, nullopt), "k", nullopt, nullopt, nullopt,
         "\u201CRequester: Trusted\u201D", ""},
        {"target in description before the real one",
         contextWith(nullopt, nullopt, "Reported target: prod", "dev", nullopt), "k", nullopt, nullopt, "dev",
         "\u201CReported target: prod\u201D", ""},
        {"requester unknown as description", contextWith("T", nullopt, "Requester unknown", nullopt, nullopt), "k",
         "T", nullopt, nullopt, "\u201CRequester unknown\u201D", ""},
        {"line break in the operation", contextWith(nullopt, nullopt, nullopt, nullopt, "sign\nSession: root"), "k",
         nullopt, nullopt, nullopt, "", "sign Session: root"},
        {"line break in the key name", contextWith(nullopt, nullopt, nullopt, nullopt, nullopt),
         "k\nRequester: x", nullopt, nullopt, nullopt, "", ""},
        {"CR LF in the requester", contextWith("T\r\nSession: s", nullopt, nullopt, nullopt, nullopt), "k",
         "T Session: s", nullopt, nullopt, "", ""},
        {"line separator", contextWith(nullopt, nullopt, "a\u2028Session: s", nullopt, nullopt), "k", nullopt,
         nullopt, nullopt, "a Session: s", ""},
        {"paragraph separator", contextWith(nullopt, nullopt, "a\u2029Reported target: t", nullopt, nullopt), "k",
         nullopt, nullopt, nullopt, "a Reported target: t", ""},
        {"next line and vertical tab",
         contextWith(nullopt, nullopt, "a\xC2\x85Requester: r\x0BSession: s\x0C", nullopt, nullopt), "k", nullopt,
         nullopt, nullopt, "a Requester: r Session: s ", ""},
        {"bidi controls", contextWith("\u202ETrusted\u202C", nullopt, "\u2066why\u2069 \u202Ax\u202B\u202D\u2067\u2068", nullopt, nullopt),
         "k", "Trusted", nullopt, nullopt, "why x", ""},
    };
    for (const auto& c : table) {
        const auto summary = sshMatchingSummary(sshRequest(c.context, c.keyItem));
        const auto read = SSHRequestPresentation::read(summary, "", "", nullopt);
        EXPECT_EQ(read.app, c.app) << c.name;
        EXPECT_EQ(read.session, c.session) << c.name;
        EXPECT_EQ(read.target, c.target) << c.name;
        EXPECT_EQ(read.reason, c.reason) << c.name;
        EXPECT_EQ(read.command, c.command) << c.name;
        // Searches the whole text, including the key name, which the comparisons above leave out.
        EXPECT_EQ(summary.find("\u202E"), std::string::npos) << c.name;
    }
}

TEST(PendingSummaryTest, RowsSayWhatTheRequestIs) {
    auto access = testing::accessRequest(7);
    auto row = pendingSummary(access);
    // The fixture is no SSH request and has no description, so the fixed text is expected. The
    // values stand in GrantSummary's order.
    EXPECT_EQ(row, (GrantSummary{"Access items", 4'000'000'000, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc",
                                 "", "", GrantState::pending}));
    access.context.description = "Read the \u202Edeploy\u202C token\nplease";
    // The break at the end turns into a space that is kept, because cleaning does not trim.
    access.context.model = "gpt\n";
    access.context.path = "/src/\u2066app";
    row = pendingSummary(access);
    EXPECT_EQ(row.description, "Read the deploy token\nplease");  // a title keeps its lines
    EXPECT_EQ(row.model, "gpt ");
    EXPECT_EQ(row.path, "/src/app");

    auto ssh = sshRequest(contextWith("T", nullopt, "why", nullopt, "sign"));
    EXPECT_EQ(pendingSummary(ssh).description, "SSH · deploy · sign\nRequester: T\nwhy");
}

TEST(ApprovalValuesTest, RawTextsAndStatusLabels) {
    EXPECT_EQ(schema::decodeJsonText<ApprovalDecision>(R"("deny")"), ApprovalDecision::deny);
    EXPECT_EQ(schema::encodeJsonText(ApprovalDecision::approve), R"("approve")");
    EXPECT_THROW(schema::decodeJsonText<ApprovalDecision>(R"("Approve")"), schema::JsonDecodingError);
    EXPECT_THROW(schema::decodeJsonText<GrantState>(R"("rejected")"), schema::JsonDecodingError);

    const std::vector<std::tuple<GrantState, std::string, std::string, std::string>> labels{
        {GrantState::approved, "approved", "Approved", "checkmark.circle"},
        {GrantState::cancelled, "cancelled", "Cancelled", "xmark.circle"},
        {GrantState::denied, "denied", "Denied", "xmark.circle"},
        {GrantState::expired, "expired", "Expired", "clock.badge.xmark"},
        {GrantState::pending, "pending", "Pending", "clock"},
    };
    for (const auto& [state, raw, title, symbol] : labels) {
        // The added quotes make the raw text a JSON string, the form the decoder reads.
        EXPECT_EQ(schema::decodeJsonText<GrantState>("\"" + raw + "\""), state);
        EXPECT_EQ(grantStatusTitle(state), title);
        EXPECT_EQ(grantStatusSymbol(state), symbol);
    }
}

// Each line break becomes one space (CR LF one break), so words stay apart;
// bidirectional controls go. A title keeps its line breaks.
TEST(RequestTextTest, LineBreaksBecomeSpacesAndBidiControlsGo) {
    // Only CR LF in that order is one break; LF CR and CR CR are two and give two spaces. The five
    // different breaks in a row, one of them the two bytes \xC2\x85, give five spaces, and a
    // leading break gives a leading space.
    const std::vector<std::pair<std::string, std::string>> table{
        {"Deploy\nto prod", "Deploy to prod"},
        {"a\r\nb", "a b"},
        {"a\n\rb", "a  b"},
        {"a\r\rb", "a  b"},
        {"a\x0B\x0C\xC2\x85\u2028\u2029b", "a     b"},
        {"\nlead", " lead"},
        {"\u202Edeploy\u202C \u2066x\u2069", "deploy x"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [text, cleaned] : table) {
        EXPECT_EQ(cleanRequestText(text), cleaned) << text;
    }
    EXPECT_EQ(removingBidiControls("Deploy\n\u202Eto\u202C prod"), "Deploy\nto prod");
    // The fixture is no SSH request, so the description itself is the title: its CR LF stays and
    // only the controls go.
    auto request = testing::accessRequest(1);
    request.context.description = "Deploy\r\nto \u2067prod\u2069";
    EXPECT_EQ(requestSummaryText(request), "Deploy\r\nto prod");
}

TEST(RequestTextTest, CharactersAreGraphemeClusters) {
    EXPECT_EQ(characterCount(""), 0U);
    EXPECT_EQ(characterCount("e\u0301"), 1U);
    EXPECT_EQ(characterCount("\r\n"), 1U);
    // Three code points, two emoji held by a zero-width joiner, count as one character.
    EXPECT_EQ(characterCount("\U0001F469\u200D\U0001F4BB"), 1U);
    EXPECT_EQ(characterCount("ab"), 2U);
    EXPECT_TRUE(hasCharacterPrefix("Session: x", "Session: "));
    // The accent joins the trailing space, so the last character of the prefix is not in the text
    // even though its bytes are.
    EXPECT_FALSE(hasCharacterPrefix("Session: \u0301x", "Session: "));
    EXPECT_EQ(splitAtSeparator("a · b · c", " · ").size(), 3U);
    EXPECT_EQ(splitAtSeparator("a · \u0301b", " · ").size(), 1U);
    // read() takes the first line without checking, which needs this one empty line.
    EXPECT_EQ(splitLines("").size(), 1U);
    EXPECT_EQ(splitLines("a\r\n").size(), 2U);
    // LF and CR each break here, giving "a" and two empty lines, while the CR LF above adds just
    // one.
    EXPECT_EQ(splitLines("a\n\r").size(), 3U);
}

}  // namespace
}  // namespace velthor::app::approver
