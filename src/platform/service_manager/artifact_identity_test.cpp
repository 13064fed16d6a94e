/*
 * Checks the identity in two ways: by comparing identities before and after a change to a bundle,
 * and by computing the expected text a second time with shell tools. Each test builds its bundle
 * in a temporary directory through put or sparseFile, then calls identityOf, which fixes the file
 * lists and the default size limit. The oracle must follow the same byte order as the
 * implementation, so a change of format has to be made in both. The shell commands need sha256sum,
 * xxd, cut and truncate on the machine.
 */
#include "platform/service_manager/artifact_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a caller hashes it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The order counts: files are hashed in list order, and the oracle is given this same list.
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
    // The prefix has 7 characters and 32 digest bytes give 64 digits. This stops the test on a
    // wrong length because the digit search below would also return npos for a text that ends
    // after the prefix.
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
        {"optional debug file appears", "bin/Velthor.debug", "symbols"},
    };
    for (const auto& change : changes) {
        TempDirectory other;
        std::filesystem::copy(bundle, other / "bundle", std::filesystem::copy_options::recursive);
        // The path is part of the identity, so each change is compared with the copy's own
        // identity; against base the texts would differ even if the change went unnoticed.
        const std::string copied = identityOf(other / "bundle");
        EXPECT_NE(copied, base) << "another bundle path";
        put(other / "bundle" / change.file, change.text);
        // "program" and "unit" become "programu" and "nit": the joined contents stay
        // "programunit", so only hashing each file separately, under its name, reveals the move.
        if (std::string(change.name) == "bytes moved between files") put(other / "bundle/share/unit", "nit");
        EXPECT_NE(identityOf(other / "bundle"), copied) << change.name;
    }
}

TEST(ArtifactIdentity, AMissingRequiredFileIsAnError) {
    TempDirectory dir;
    // Only the first required file exists, so the failure comes from opening share/unit, after
    // bin/Velthor was hashed.
    put(dir / "bundle/bin/Velthor", "program");
    auto error = testing::expectError<ArtifactIdentityError>([&] { identityOf(dir / "bundle"); },
                                                             ArtifactIdentityErrorCode::unreadable, "no unit");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->systemError(), ENOENT);
}


// The command's standard output (the oracle's shell pipeline), or a failed test.
std::string commandOutput(const std::string& command) {
    // For standard input sha256sum prints the digest, two spaces, "-" and a line feed; the
    // trimming at the end leaves just the digits.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
    return out;
}

// The identity as sha256sum computes it: D over the root path, then each file's
// relative path and the raw bytes of its own SHA-256.
std::string oracleIdentity(const std::filesystem::path& root, const std::vector<std::string>& files) {
    // The braces join the output of all the commands into one stream for the last sha256sum, and
    // printf '%s' adds no line feed that would change the hash. Paths stand in single quotes, so
    // they must not contain one.
    std::string script = "{ printf '%s' '" + root.string() + "'";
    for (const auto& file : files) {
        // cut keeps the 64 digits and xxd turns them back into 32 raw bytes, the form in which
        // hashFile feeds the inner hash to the outer digest.
        script += "; printf '%s' '" + file + "'; sha256sum < '" + (root / file).string() +
                  "' | cut -c1-64 | xxd -r -p";
    }
    script += "; } | sha256sum";
    return "sha256:" + commandOutput(script);
}

void sparseFile(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    // truncate sets the length without writing data, so a 128 MiB file is made quickly and reads
    // as zeros.
    ASSERT_EQ(std::system(("truncate -s " + std::to_string(size) + " '" + path.string() + "'").c_str()), 0);
}

TEST(ArtifactIdentity, MatchesAnIndependentSha256sumOracle) {
    TempDirectory dir;
    // The oracle hashes the root text exactly as given, so links in the temporary directory's path
    // must be resolved here first.
    const auto bundle = std::filesystem::weakly_canonical(dir.path()) / "bundle";
    put(bundle / "bin/Velthor", "program");
    put(bundle / "share/unit", std::string(65'537, 'u'));  // two chunks
    EXPECT_EQ(identityOf(bundle), oracleIdentity(bundle, requiredFiles)) << "without the optional file";
    put(bundle / "bin/Velthor.debug", "symbols");
    // The optional file goes last, since optional files are hashed after all the required ones.
    EXPECT_EQ(identityOf(bundle), oracleIdentity(bundle, {"bin/Velthor", "share/unit", "bin/Velthor.debug"}));
    std::filesystem::create_directory_symlink(bundle, dir / "link");
    EXPECT_EQ(identityOf(dir / "link"), identityOf(bundle)) << "links of the bundle path resolve";
}

TEST(ArtifactIdentity, EveryFileHoldsOneByteTo128MiB) {
    TempDirectory dir;
    const auto bundle = std::filesystem::weakly_canonical(dir.path()) / "bundle";
    put(bundle / "share/unit", "unit");
    struct Case {
        const char* name;
        std::uint64_t size;
        bool accepted;
    };
    const Case cases[] = {
        {"empty", 0, false},
        {"exactly 128 MiB", maximumArtifactFileBytes, true},
        {"128 MiB and one byte", maximumArtifactFileBytes + 1, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // On the first pass there is nothing to remove; remove then returns false and does not
        // throw.
        std::filesystem::remove(bundle / "bin/Velthor");
        sparseFile(bundle / "bin/Velthor", each.size);
        if (each.accepted) {
            EXPECT_EQ(identityOf(bundle), oracleIdentity(bundle, requiredFiles));
        } else {
            EXPECT_TRUE(testing::expectError<ArtifactIdentityError>([&] { identityOf(bundle); },
                                                                    ArtifactIdentityErrorCode::artifactUnavailable,
                                                                    each.name));
            // An empty file is refused under every limit, so only the oversized case is tried
            // again with the larger one.
            if (each.size > 0) {
                EXPECT_EQ(artifactIdentity(bundle, requiredFiles, optionalFiles, maximumCoreArtifactFileBytes),
                          oracleIdentity(bundle, requiredFiles))
                    << "the core's own executable may be larger";
            }
        }
    }
    // The last case left a file one byte too long, which would raise the same error code by
    // itself; with a valid program only the empty debug file can cause it.
    std::filesystem::remove(bundle / "bin/Velthor");
    put(bundle / "bin/Velthor", "program");
    put(bundle / "bin/Velthor.debug", "");
    EXPECT_TRUE(testing::expectError<ArtifactIdentityError>([&] { identityOf(bundle); },
                                                            ArtifactIdentityErrorCode::artifactUnavailable,
                                                            "an empty optional file that exists"));
}

}  // namespace artifact_identity_test
}  // namespace
}  // namespace velthor::platform
