/*
 * Table tests for the device name cut, the replies to failures and responses, and the reading of
 * the host name. Each row has a label that is printed when it fails, and the loops use EXPECT, so
 * one bad row doesn't hide the next. The outcome tables compare whole reply texts, which covers
 * the choice of word and its spelling together. Only the last test depends on the machine: it
 * writes small files and asks the system for its host name.
 */
#include "core/runtime/requester_access_outcome.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/runtime/host_name.hpp"
#include "core/runtime/realm_runtime_test_support.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {
namespace {
namespace requester_access_outcome_test {

using base::Bytes;

// `count` counts units, not bytes: 21 times a three-byte character is 63 bytes.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t index = 0; index < count; ++index) {
        out += unit;
    }
    return out;
}

// A family: man, ZWJ, woman, ZWJ, girl, ZWJ, boy (25 bytes, one character).
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
// Germany's flag: two regional indicators (8 bytes, one character).
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
// "e" with a combining acute accent (3 bytes, one character).
const std::string kAccented = "e\xCC\x81";

TEST(RequesterAccessDeviceName, IsCutToWholeCharactersWithin64Bytes) {
    struct Row {
        const char* name;
        std::optional<std::string> host;
        // nullopt and the empty string are different expectations: an absent field against one
        // that is present but empty.
        std::optional<std::string> expected;
    };
    const std::string han = "\xE6\xBC\xA2";  // three bytes
    const std::string eszett = "\xC3\x9F";   // two bytes
    // The sums behind the rows: 21 * 3 + 2 = 65, so the last character goes and 63 bytes remain;
    // 50 + 25 = 75 drops the family, while 39 + 25 = 64 just fits and only the "d" goes; 60 + 8 =
    // 68 drops both halves of the flag; 62 + 3 = 65 takes the "e" away with its accent. An "a"
    // with 40 two-byte accents is one character of 81 bytes, so nothing is left.
    const std::vector<Row> rows{
        {"70 ASCII bytes keep the first 64", std::string(70, 'a'), std::string(64, 'a')},
        {"exactly 64 bytes stay whole", std::string(64, 'b'), std::string(64, 'b')},
        {"21 three-byte characters and a two-byte one keep the 21", repeated(han, 21) + eszett, repeated(han, 21)},
        {"a family that would pass byte 64 is dropped whole", std::string(50, 'c') + kFamily,
         std::string(50, 'c')},
        {"a family that fits is kept whole", std::string(39, 'c') + kFamily + "d", std::string(39, 'c') + kFamily},
        {"a flag is never split", std::string(60, 'f') + kFlag, std::string(60, 'f')},
        {"a combining accent stays with its letter", std::string(62, 'g') + kAccented, std::string(62, 'g')},
        {"a first character over 64 bytes gives the empty name", "a" + repeated(kAccented.substr(1), 40),
         std::string()},
        {"an empty name stays empty", std::string(), std::string()},
        {"no host name: the field is absent", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(accessDeviceName(row.host), row.expected) << row.name;
    }
}

TEST(RequesterAccessOutcome, FailuresGiveTheirWords) {
    using Outcome = protocol::MacRealmAccessOutcome;
    using Request = schema::RealmRequestError;
    struct Row {
        const char* name;
        std::exception_ptr failure;
        const char* reply;
    };
    // Pairs of rows pin the exact conditions: of the rejected publications only 413 is invalid,
    // and of the two protocol errors only invalidToken is. The thrown int shows that a failure
    // which isn't a std::exception still gets an answer.
    const std::vector<Row> rows{
        {"expired", std::make_exception_ptr(Request::expired()), R"({"outcome":"expired"})"},
        {"invalid token", std::make_exception_ptr(identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken)),
         R"({"outcome":"invalid"})"},
        {"413", std::make_exception_ptr(Request::publicationRejected(413)), R"({"outcome":"invalid"})"},
        {"500", std::make_exception_ptr(Request::publicationRejected(500)), R"({"outcome":"unavailable"})"},
        {"cancellation", std::make_exception_ptr(platform::async::TaskCancelled()), R"({"outcome":"unavailable"})"},
        {"invalid reply", std::make_exception_ptr(identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidReply)),
         R"({"outcome":"unavailable"})"},
        {"session refused", std::make_exception_ptr(Request::unavailable()), R"({"outcome":"unavailable"})"},
        {"decided", std::make_exception_ptr(Request::decided()), R"({"outcome":"unavailable"})"},
        {"transport", std::make_exception_ptr(std::runtime_error("connection reset")), R"({"outcome":"unavailable"})"},
        {"aborted Asio operation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         R"({"outcome":"unavailable"})"},
        {"404", std::make_exception_ptr(Request::publicationRejected(404)), R"({"outcome":"unavailable"})"},
        {"no std::exception", std::make_exception_ptr(7), R"({"outcome":"unavailable"})"},
    };
    for (const Row& row : rows) {
        // Goes through accessReply so that the row checks the text an agent would receive, not
        // just the enum value.
        const Bytes reply = protocol::accessReply(accessFailureOutcome(row.failure));
        EXPECT_EQ(std::string(reply.begin(), reply.end()), row.reply) << row.name;
    }
    // Compares the enum value itself, apart from the reply text: expired must not fall into the
    // catch-all.
    EXPECT_NE(accessFailureOutcome(std::make_exception_ptr(Request::expired())), Outcome::unavailable);
}

TEST(RequesterAccessOutcome, ResponsesGiveTheirTextsWithTheItemsVerbatim) {
    struct Row {
        const char* name;
        identity::RealmOutcome outcome;
        std::string result;
        std::string reply;
    };
    // The odd spacing and the key "z" before "a" would not survive parsing and writing the items
    // again, so the second row proves that the bytes are copied. The denied row has a result too,
    // which must not show up in its reply.
    const std::vector<Row> rows{
        {"approved, no items", identity::RealmOutcome::approved, "[]", R"({"outcome":"approved","items":[]})"},
        {"approved, items kept as written", identity::RealmOutcome::approved, R"([ {"z":1, "a" : "x"} ])",
         R"({"outcome":"approved","items":[ {"z":1, "a" : "x"} ]})"},
        {"denied", identity::RealmOutcome::denied, "[]", R"({"outcome":"denied"})"},
        {"error", identity::RealmOutcome::error, "", R"({"outcome":"failed"})"},
    };
    for (const Row& row : rows) {
        const base::SecretBytes reply = accessResponseReply(runtime_testing::itemsResponse(row.outcome, row.result));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()), reply.size()), row.reply) << row.name;
    }
    // 33 is the length of the first row's reply: 30 bytes up to and including the colon after
    // "items", 2 for the brackets and 1 for the closing brace. A trailing zero byte would make it
    // 34.
    EXPECT_EQ(accessResponseReply(runtime_testing::itemsResponse(identity::RealmOutcome::approved, "[]")).size(), 33U);
}

TEST(RequesterHostName, PrettyNameIsReadAsAShellWord) {
    struct Row {
        const char* name;
        std::string file;
        std::optional<std::string> expected;
    };
    // Inside double quotes a backslash is removed before a quote or a dollar sign but kept before
    // "n"; inside single quotes it is always kept. Unquoted, the escaped space stays and the
    // trailing spaces go. Unlike in a shell, spaces around the equals sign are accepted. Empty,
    // unterminated and badly encoded values count as no name; the bytes C3 28 are not UTF-8
    // because C3 needs a continuation byte after it.
    const std::vector<Row> rows{
        {"double quotes", "PRETTY_HOSTNAME=\"Ada's Laptop\"\n", "Ada's Laptop"},
        {"single quotes keep backslashes", "PRETTY_HOSTNAME='a\\b \"c\"'\n", "a\\b \"c\""},
        {"escapes inside double quotes", "PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$HOME \\n\"\n", "say \"hi\" $HOME \\n"},
        {"unquoted with an escaped space", "PRETTY_HOSTNAME=Work\\ Box  \n", "Work Box"},
        {"joined quoted parts", "PRETTY_HOSTNAME=\"Büro\"-'PC'", "Büro-PC"},
        {"among other keys, comments and CRLF", "# comment\r\n; other\r\nCHASSIS=laptop\r\n  PRETTY_HOSTNAME = \"Mac\"\r\n",
         "Mac"},
        {"the last assignment wins", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"absent", "CHASSIS=desktop\nDEPLOYMENT=production\n", std::nullopt},
        {"empty", "PRETTY_HOSTNAME=\n", std::nullopt},
        {"empty quotes", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"unterminated quote", "PRETTY_HOSTNAME=\"open\n", std::nullopt},
        {"a longer key is another key", "PRETTY_HOSTNAME_X=no\n", std::nullopt},
        {"not UTF-8", "PRETTY_HOSTNAME=\xC3\x28\n", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(prettyHostName(row.file), row.expected) << row.name;
    }
}

TEST(RequesterHostName, FallsBackToTheKernelHostName) {
    // Zero-filled and passed with one byte less than its size, so the text is terminated even if
    // gethostname cuts a long name without adding a zero.
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof(buffer) - 1), 0);
    const std::string kernel(buffer);
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::path(::testing::TempDir()) / ("host-name-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto withPretty = folder / "machine-info";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before localHostName reads it.
    std::ofstream(withPretty) << "PRETTY_HOSTNAME=\"Ada's Laptop\"\n";
    const auto withoutPretty = folder / "machine-info-plain";
    std::ofstream(withoutPretty) << "CHASSIS=laptop\n";

    EXPECT_EQ(localHostName(withPretty), "Ada's Laptop");
    // An empty kernel name counts as no name at all, so the expectation depends on the machine.
    EXPECT_EQ(localHostName(withoutPretty), kernel.empty() ? std::nullopt : std::optional<std::string>(kernel));
    // A missing file must act like a file without the key, not raise an error.
    EXPECT_EQ(localHostName(folder / "missing"), localHostName(withoutPretty));
    // Reached even when an expectation above has failed, since EXPECT doesn't leave the test; the
    // ASSERT comes before the folder is made.
    std::filesystem::remove_all(folder);
}

}  // namespace requester_access_outcome_test
}  // namespace
}  // namespace velthor::core::runtime
