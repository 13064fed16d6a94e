#include "platform/service_manager/artifact_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform {
namespace {
namespace artifact_identity_test {

using testing::TempDirectory;

void put(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::vector<std::string> requiredFiles = {"bin/Velthor", "share/unit"};
const std::vector<std::string> optionalFiles = {"bin/Velthor.debug"};

std::string identityOf(const std::filesystem::path& bundle) {
    return artifactIdentity(bundle, requiredFiles, optionalFiles);
}

TEST(ArtifactIdentity, ChangesExactlyWithTheBundleAndItsListedBytes) {
    TempDirectory dir;
    const auto bundle = dir / "bundle";
    put(bundle / "bin/Velthor", "program");
    put(bundle / "share/unit", "unit");
    const std::string base = identityOf(bundle);
    ASSERT_EQ(base.size(), 7u + 64u) << base;
    EXPECT_EQ(base.substr(0, 7), "sha256:");
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 7), std::string::npos) << base;
    EXPECT_EQ(identityOf(bundle), base) << "same files, same text";
    EXPECT_EQ(identityOf(dir / "bundle/./bin/.."), base) << "the standardised path counts, not its spelling";

    put(bundle / "unrelated", "x");
    EXPECT_EQ(identityOf(bundle), base) << "files not listed do not count";

    struct Change {
        const char* name;
        std::string file;
        std::string text;
    };
    const std::vector<Change> changes = {
        {"program changed", "bin/Velthor", "program2"},
        {"bytes moved between files", "bin/Velthor", "programu"},
        {"optional debug file appears", "bin/Velthor.debug", ""},
    };
    for (const auto& change : changes) {
        TempDirectory other;
        std::filesystem::copy(bundle, other / "bundle", std::filesystem::copy_options::recursive);
        const std::string copied = identityOf(other / "bundle");
        EXPECT_NE(copied, base) << "another bundle path";
        put(other / "bundle" / change.file, change.text);
        if (std::string(change.name) == "bytes moved between files") put(other / "bundle/share/unit", "nit");
        EXPECT_NE(identityOf(other / "bundle"), copied) << change.name;
    }
}

TEST(ArtifactIdentity, AMissingRequiredFileIsAnError) {
    TempDirectory dir;
    put(dir / "bundle/bin/Velthor", "program");
    auto error = testing::expectError<ArtifactIdentityError>([&] { identityOf(dir / "bundle"); },
                                                             ArtifactIdentityErrorCode::unreadable, "no unit");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->systemError(), ENOENT);
}

}  // namespace artifact_identity_test
}  // namespace
}  // namespace velthor::platform
