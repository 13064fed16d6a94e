/*
 * Checks the registry through real files in a temporary directory. The tests change a registry in
 * memory, load the same file into a second one and compare, so they cover the written format and
 * the reader together. The last test goes the other way and feeds hand-written text to load(),
 * expecting a particular error code for each kind of damage.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/dbus/delivered_registry.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::dbus {
namespace {
namespace delivered_registry_test {

using notification_support::NotificationSound;
using platform::testing::expectError;
using platform::testing::fileMode;
using platform::testing::TempDirectory;

// The user info holds one value of each scalar kind the registry stores, plus non-ASCII text. The
// integer is non-negative, so it is parsed back as unsigned and must be converted to int64 to
// compare equal; 0.25 is exact in binary.
NotificationRequest registryRequest(std::string identifier) {
    return {.identifier = std::move(identifier),
            .content = {.title = "Approve SSH",
                        .subtitle = "velthor.example",
                        .body = "Sign in as <root> & more",
                        .categoryIdentifier = "VELTHOR_APPROVAL_REQUEST",
                        .threadIdentifier = "thread",
                        .userInfo = {{"realm_request", std::string("packet")},
                                     {"realm_rendered_expiry", std::int64_t{1'700'000'000}},
                                     {"flag", true},
                                     {"ratio", 0.25},
                                     {"unicode", std::string("\xC3\xA9t\xC3\xA9")}},
                        .sound = NotificationSound::defaultSound}};
}

// Opening truncates the file, so each text replaces the one before. The temporary stream closes at
// the end of the statement, and the text is on disk before load() reads it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DeliveredRegistryTest, EveryChangeIsSavedPrivatelyAndReadsBackTheSame) {
    TempDirectory directory;
    const auto file = directory / std::string(kDeliveredRegistryFileName);
    DeliveredRegistry registry(file);
    registry.adoptServer(":1.7");
    // The counterpart to the full request: it has no sound and empty user info, so the false and
    // {} forms are read back too.
    auto silent = registryRequest("b");
    silent.content.sound.reset();
    silent.content.userInfo.clear();
    registry.add(4, registryRequest("a"));
    registry.add(9, silent);
    EXPECT_EQ(fileMode(file), 0600);

    auto reloaded = DeliveredRegistry::load(file);
    EXPECT_EQ(reloaded.server(), ":1.7");
    // Compares ids as well as requests, in order; the next line checks that delivered() keeps that
    // order.
    EXPECT_EQ(reloaded.entries(), registry.entries());
    EXPECT_EQ(reloaded.delivered(), (std::vector<NotificationRequest>{registryRequest("a"), silent}));

    // A new post of a delivered identifier replaces it (and moves it to the end).
    reloaded.add(12, registryRequest("a"));
    EXPECT_EQ(reloaded.serverIDOf("a"), 12u);
    // Id 4 belonged to the earlier post of "a" and went away when id 12 took over the identifier.
    EXPECT_EQ(reloaded.findServerID(4), nullptr);
    EXPECT_TRUE(reloaded.removeServerID(9));
    // A second removal finds nothing and says so without throwing.
    EXPECT_FALSE(reloaded.removeServerID(9));
    EXPECT_EQ(reloaded.removeIdentifier("a"), 12u);
    EXPECT_EQ(reloaded.removeIdentifier("a"), std::nullopt);
    // Loads from disk again, which shows that the removals were saved and that an empty list is
    // readable.
    EXPECT_TRUE(DeliveredRegistry::load(file).entries().empty());
}

TEST(DeliveredRegistryTest, AnotherServerMeansTheOldIdsAreDropped) {
    TempDirectory directory;
    const auto file = directory / "registry.json";
    DeliveredRegistry registry(file);
    registry.adoptServer(":1.7");
    registry.add(4, registryRequest("a"));
    // Adopting the recorded name again must not clear the entry just added.
    registry.adoptServer(":1.7");
    EXPECT_EQ(registry.entries().size(), 1u) << "the same server keeps its ids";
    registry.adoptServer(":1.8");
    EXPECT_TRUE(registry.entries().empty());
    // Read from the file, so the new name must have been saved along with the clearing.
    EXPECT_EQ(DeliveredRegistry::load(file).server(), ":1.8");
}

TEST(DeliveredRegistryTest, KeepsOnlyTheNewestEntries) {
    TempDirectory directory;
    DeliveredRegistry registry(directory / "registry.json");
    // Adds ids 1 to 66 with the limit at 64: the 65th add evicts id 1 and the 66th evicts id 2,
    // which leaves id 3 at the front.
    for (std::uint32_t id = 1; id <= kMaxDelivered + 2; ++id) registry.add(id, registryRequest(std::to_string(id)));
    ASSERT_EQ(registry.entries().size(), kMaxDelivered);
    EXPECT_EQ(registry.entries().front().serverID, 3u);
    // A file with exactly the maximum number of entries must still load.
    EXPECT_EQ(DeliveredRegistry::load(directory / "registry.json").entries().size(), kMaxDelivered);
}

TEST(DeliveredRegistryTest, AMissingFileIsAnEmptyRegistry) {
    TempDirectory directory;
    const auto registry = DeliveredRegistry::load(directory / "none.json");
    EXPECT_TRUE(registry.entries().empty());
    EXPECT_EQ(registry.server(), "");
}

// Most cases are the well-formed entry with a single field changed or left out, so a refusal can
// be traced to that field.
TEST(DeliveredRegistryTest, AFileItDidNotWriteIsRefusedByCase) {
    const std::string entry =
        R"({"id":3,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})";
    // Wraps entries, already joined by commas, in an otherwise valid document.
    const auto document = [](const std::string& delivered) {
        return R"({"server":":1.2","delivered":[)" + delivered + "]}";
    };
    struct BadCase {
        const char* name;
        std::string text;
    };
    // The value 4294967296 is 2^32, one past the largest 32-bit id. The two duplicate cases repeat
    // only one half each, id 3 under "b" and then "a" under id 4, so the id check and the
    // identifier check are proved separately.
    const std::vector<BadCase> cases = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"no server", R"({"delivered":[]})"},
        {"no list", R"({"server":":1.2"})"},
        {"id zero", document(R"({"id":0,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
        {"id past 32 bits", document(R"({"id":4294967296,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
        {"negative id", document(R"({"id":-3,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
        {"title a number", document(R"({"id":3,"identifier":"a","title":1,"subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
        {"no sound", document(R"({"id":3,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","userInfo":{}})")},
        {"user info value a list", document(R"({"id":3,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{"k":[1]}})")},
        {"user info value null", document(R"({"id":3,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{"k":null}})")},
        {"an id twice", document(entry + "," + R"({"id":3,"identifier":"b","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
        {"an identifier twice", document(entry + "," + R"({"id":4,"identifier":"a","title":"t","subtitle":"","body":"","category":"","thread":"","sound":false,"userInfo":{}})")},
    };
    TempDirectory directory;
    const auto file = directory / "registry.json";
    writeText(file, document(entry));
    // Stops the test if the base entry is refused, since the cases built from it would then fail
    // for the wrong reason.
    ASSERT_EQ(DeliveredRegistry::load(file).entries().size(), 1u) << "the well-formed base document loads";
    for (const auto& c : cases) {
        writeText(file, c.text);
        // The case name goes along to tell which document a failure belongs to.
        expectError<DeliveredRegistryError>([&] { DeliveredRegistry::load(file); }, DeliveredRegistryErrorCode::malformed,
                                            c.name);
    }
    // One byte over the limit. Spaces alone are not valid JSON either, so getting tooLarge and not
    // malformed shows that the size is checked before parsing.
    writeText(file, std::string(kMaxRegistryBytes + 1, ' '));
    expectError<DeliveredRegistryError>([&] { DeliveredRegistry::load(file); }, DeliveredRegistryErrorCode::tooLarge);
}

}  // namespace delivered_registry_test
}  // namespace
}  // namespace velthor::app::dbus
