/*
 * Checks the clipboard texts from both sides: what is written is compared in full with spelled-out
 * copies, and what is read goes through the parser as well-formed, damaged and borderline pastes.
 * The instruction tests build real directories, files and links in a temporary directory, because
 * the function under test looks at the file system. The request tests chain writer and reader, so
 * a change to one that the other does not follow fails here.
 */
#include "app/onboarding/setup_texts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/testing/temp_directory.hpp"

namespace velthor::app::onboarding {
namespace {
namespace setup_texts_test {

using identity::RealmRole;
using platform::testing::TempDirectory;

// A second copy of the wording, kept apart from the source's own, so an edit to the instructions
// has to be made here as well.
const std::string kHead =
    "Configure this agent to use Velthor on this computer. Add a local stdio MCP server named `velthor` to your MCP "
    "configuration. If a server named `velthor` already exists with a `url`, it is the older Velthor service: keep "
    "it, and name this one `velthor-v3`.\n\n"
    "Locate an installed Node.js 24 or later executable, or install Node.js if needed. Set the server's `command` to "
    "the absolute path to that Node.js executable. Set its `args` to the following JSON array, keeping the script "
    "path as one argument.\n";
const std::string kTail =
    "\n\nFor Codex, set `tool_timeout_sec = 915` under `[mcp_servers.velthor]` so it can wait for an approval. This "
    "server uses the local Velthor app. Verify the connection with `tools/list` and confirm that `request_access` is "
    "listed without invoking it.";

void writeScript(const std::filesystem::path& path) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the caller goes on.
    std::ofstream(path) << "// script\n";
}

// A resource directory below `bundle` holding the script.
std::filesystem::path resourcesWithScript(const TempDirectory& bundle, const std::string& relative) {
    const auto resources = bundle / relative;
    std::filesystem::create_directories(resources);
    writeScript(resources / "velthor-mcp.mjs");
    return resources;
}

TEST(McpSetupInstructions, NamesTheScriptPathAsAOneElementArrayBetweenTheFixedParagraphs) {
    // The pinned lengths catch an edit made alike to both copies.
    ASSERT_EQ(kHead.size(), 501u);
    ASSERT_EQ(kTail.size(), 248u);
    TempDirectory bundle;
    const auto resources = resourcesWithScript(bundle, "share/velthor");

    const auto text = mcpSetupInstructions(resources);
    ASSERT_TRUE(text.has_value());
    // The path goes in unescaped, which fits as long as the temporary directory's own path needs
    // no JSON escaping.
    EXPECT_EQ(*text, kHead + "[\"" + (resources / "velthor-mcp.mjs").string() + "\"]" + kTail);
    EXPECT_TRUE(text->starts_with("Configure this agent"));
    EXPECT_TRUE(text->ends_with("without invoking it."));
    EXPECT_EQ(text->find("\\/"), std::string::npos) << "slashes are written plainly";
}

// The directory name holds quotes and a backslash, which JSON must escape; the array is compared
// as written and then parsed back to the plain path.
TEST(McpSetupInstructions, PathCharactersAreEscapedByTheJsonRules) {
    TempDirectory bundle;
    const auto resources = resourcesWithScript(bundle, "odd \"name\" \\ dir");

    const auto text = mcpSetupInstructions(resources);
    ASSERT_TRUE(text.has_value());
    // Taking off the lengths of the head and tail leaves the array alone.
    const std::string array = text->substr(kHead.size(), text->size() - kHead.size() - kTail.size());
    EXPECT_EQ(array, "[\"" + bundle.path().string() + "/odd \\\"name\\\" \\\\ dir/velthor-mcp.mjs\"]");
    EXPECT_EQ(nlohmann::json::parse(array).at(0).get<std::string>(), (resources / "velthor-mcp.mjs").string());
}

// Puts different kinds of entry under the script's name: a directory, a link to nothing and a link
// to a real file. Links are followed, so the last one counts as a regular file.
TEST(McpSetupInstructions, NothingWithoutARegularScriptFile) {
    TempDirectory bundle;
    std::filesystem::create_directories(bundle / "empty");
    std::filesystem::create_directories(bundle / "dir/velthor-mcp.mjs");
    std::filesystem::create_directories(bundle / "dangling");
    // The target is never created, so the link exists but leads nowhere.
    std::filesystem::create_symlink(bundle / "nowhere.mjs", bundle / "dangling/velthor-mcp.mjs");
    std::filesystem::create_directories(bundle / "linked");
    writeScript(bundle / "real.mjs");
    std::filesystem::create_symlink(bundle / "real.mjs", bundle / "linked/velthor-mcp.mjs");

    const struct {
        const char* name;
        std::optional<std::filesystem::path> resources;
        bool expected;
    } cases[] = {
        {"no resource directory", std::nullopt, false},
        {"a directory without the script", bundle / "empty", false},
        {"a directory named like the script", bundle / "dir", false},
        {"a missing resource directory", bundle / "missing", false},
        {"a dangling link", bundle / "dangling", false},
        {"a link to a regular file", bundle / "linked", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mcpSetupInstructions(c.resources).has_value(), c.expected) << c.name;
    }
}

TEST(SetupRequestText, IsThePromptABlankLineTheMarkerAndCompactJson) {
    const std::string text = RealmEnrollmentInput::setupRequestText("2bNdR4xVw", {RealmRole::approver, RealmRole::requester});
    EXPECT_EQ(text,
              "Use the Velthor MCP's enroll_approver tool with this setup request, then reply with only the enrollment "
              "JSON it returns so I can paste it into Velthor.\n\nVELTHOR_SETUP_REQUEST\n"
              R"({"devicePublicKey":"2bNdR4xVw","protocolVersion":3,"roles":["approver","requester"]})");
    EXPECT_EQ(RealmEnrollmentInput::setupRequestPrompt.size(), 151u);

    // Reading the whole text back shows that the marker line is found behind the prose and the
    // blank line.
    const auto parsed = RealmEnrollmentInput::parseSetupRequest(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (RealmEnrollmentInput::SetupRequest{"2bNdR4xVw", {"approver", "requester"}}));
}

// The writer puts out a\/b, the JSON reader undoes the escape, and the key comes back as a/b.
TEST(SetupRequestText, EscapesSlashesLikeTheDefaultEncoderAndReadsBack) {
    const std::string text = RealmEnrollmentInput::setupRequestText("a/b", {RealmRole::admin, RealmRole::approver});
    EXPECT_TRUE(text.ends_with(R"({"devicePublicKey":"a\/b","protocolVersion":3,"roles":["admin","approver"]})"));
    const auto parsed = RealmEnrollmentInput::parseSetupRequest(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->devicePublicKey, "a/b");
    // A request without the approver role is written but not read back.
    EXPECT_FALSE(RealmEnrollmentInput::parseSetupRequest(
                     RealmEnrollmentInput::setupRequestText("k", {RealmRole::requester}))
                     .has_value());
}

// The table shared with the MCP script's tests.
TEST(ParseSetupRequest, FollowsTheSharedCaseTable) {
    std::ifstream file(VELTHOR_SOURCE_DIR "/tests/mcp/setup_request_cases.json");
    ASSERT_TRUE(file.good());
    const auto cases = nlohmann::json::parse(file);
    // A floor on the count, so that a truncated table cannot pass with hardly a case run.
    ASSERT_GE(cases.size(), 30u);
    for (const auto& c : cases) {
        const auto name = c.at("name").get<std::string>();
        const auto parsed = RealmEnrollmentInput::parseSetupRequest(c.at("text").get<std::string>());
        // A null expectation means the paste must be rejected; the continue keeps the member
        // checks below from reading into it.
        if (c.at("expect").is_null()) {
            EXPECT_FALSE(parsed.has_value()) << name;
            continue;
        }
        // ASSERT ends the test at the first such case, since the checks below dereference the
        // result.
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->devicePublicKey, c.at("expect").at("devicePublicKey").get<std::string>()) << name;
        EXPECT_EQ(parsed->roles, c.at("expect").at("roles").get<std::vector<std::string>>()) << name;
    }
}

// A lone 0xFF inside the JSON makes it malformed, so the result is nothing. In the second paste C3
// has no continuation byte and counts as one unit, so the line feed after it still ends the piece;
// U+2028 then ends an empty piece, and the marker stands alone on the next.
TEST(ParseSetupRequest, TextThatIsNotUtf8IsRejectedWithoutThrowing) {
    EXPECT_FALSE(RealmEnrollmentInput::parseSetupRequest("VELTHOR_SETUP_REQUEST\n{\"devicePublicKey\":\"\xff\","
                                                         "\"protocolVersion\":3,\"roles\":[\"approver\"]}")
                     .has_value());
    // A stray byte in the prompt does not hide the marker line.
    EXPECT_TRUE(RealmEnrollmentInput::parseSetupRequest("prompt \xC3\n\xE2\x80\xA8VELTHOR_SETUP_REQUEST\n"
                                                        R"({"devicePublicKey":"k","protocolVersion":3,"roles":["approver"]})")
                    .has_value());
}

// The braces bound the cut and the content is not checked: with a combining mark on the outer
// closing brace, {"a":{"b":1}} is cut at the inner one and the result is no longer whole JSON.
TEST(EnrollmentSpan, CutsFromTheFirstOpeningToTheLastClosingBrace) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"Here it is:\n```json\n{\"realm\":{\"x\":\"}\"}}\n```\nPaste it into Velthor.", R"({"realm":{"x":"}"}})"},
        {"} before { only", std::nullopt},
        {"no braces at all", std::nullopt},
        {"{ never closed", std::nullopt},
        {"", std::nullopt},
        {"}{", std::nullopt},
        {"{}", "{}"},
        {"\xE2\x80\xA8{\xC3\xA9}\xE2\x80\xA8", "{\xC3\xA9}"},
        // Whole characters: a brace carrying a combining mark (U+0301, U+20D2)
        // is another character and bounds nothing.
        {"{\xCC\x81 then {\"a\":1}", R"({"a":1})"},
        {"{\"a\":{\"b\":1}}\xE2\x83\x92 said", R"({"a":{"b":1})"},
        {"{\"a\":1}\xCC\x81", std::nullopt},
        {"{\xCC\x81\"a\":1}", std::nullopt},
        {"{\xF0\x9F\x98\x80}", "{\xF0\x9F\x98\x80}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enrollmentSpan(c.text), c.expected) << c.text;
    }
}

}  // namespace setup_texts_test
}  // namespace
}  // namespace velthor::app::onboarding
