/*
 * Runs runCryptoBridge against two C functions that imitate the archive, over a table of result
 * codes, lengths and null outputs. The functions are plain pointers without a context argument, so
 * they share one global record with the test. For each case the test resets that record and sets
 * the answer, the call function notes the request and its buffer, and the release function notes
 * the pointer and its bytes. The test then compares the record with what the bridge returned or
 * threw.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ssh/native_ssh.hpp"
#include "schema/failures.hpp"

namespace velthor::core::ssh {
namespace {
namespace native_bridge_test {

// A stand-in archive: answers `result` with an output of `length` bytes of 0xAB
// (none when `nullOutput`), and records what it was given and released.
struct StandInArchive {
    std::int32_t result = 0;
    std::int64_t length = 0;
    bool nullOutput = false;
    std::vector<std::uint8_t> request;
    void* answered = nullptr;
    std::vector<void*> released;
    std::vector<std::uint8_t> releasedContents;  // the output's bytes at its release
};
StandInArchive archive;

std::int32_t standInCall(const std::uint8_t* request, std::int64_t requestLength, std::uint8_t** output,
                         std::int64_t* outputLength) {
    // The bridge has to clear both outputs before the call, so an archive that writes neither is
    // seen as giving no output.
    EXPECT_EQ(*output, nullptr);
    EXPECT_EQ(*outputLength, 0);
    archive.request.assign(request, request + requestLength);
    if (!archive.nullOutput) {
        // At least one byte is allocated because malloc(0) may return null, and the zero-length
        // case needs a real pointer to differ from the null one.
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(archive.length > 0 ? archive.length : 1));
        std::memset(buffer, 0xAB, archive.length > 0 ? archive.length : 1);
        *output = buffer;
        archive.answered = buffer;
    }
    *outputLength = archive.length;
    return archive.result;
}

void standInRelease(void* output) {
    archive.released.push_back(output);
    // The bytes are copied before the free, as this is the last moment they can be read. A null
    // output with length 32 skips the copy.
    if (output != nullptr && archive.length > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(output);
        archive.releasedContents.assign(bytes, bytes + archive.length);
    }
    std::free(output);
}

TEST(CryptoBridge, AnswersOneTo16384BytesAndReleasesTheOutputEveryTime) {
    struct Case {
        std::int32_t result;
        std::int64_t length;
        bool nullOutput;
        bool answers;
    };
    // 1 and 16,384 are the accepted ends, 0 and 16,385 their refused neighbours. {1, 32, false}
    // has a usable buffer and fails on its result alone.
    const Case cases[] = {
        {0, 16'384, false, true},  {0, 1, false, true},      {0, 16'385, false, false}, {0, 0, false, false},
        {0, 32, true, false},      {1, 32, false, false},    {1, 0, true, false},       {-1, 16, false, false},
    };
    const std::uint8_t request[] = {'{', '}'};
    for (const Case& c : cases) {
        archive = StandInArchive();
        archive.result = c.result;
        archive.length = c.length;
        archive.nullOutput = c.nullOutput;
        const std::string label = std::to_string(c.result) + "/" + std::to_string(c.length) + "/" +
                                  (c.nullOutput ? "null" : "buffer");
        bool answered = false;
        try {
            const SecretBytes output = runCryptoBridge(ByteView(request, 2), {standInCall, standInRelease});
            answered = true;
            EXPECT_EQ(output.size(), static_cast<std::size_t>(c.length)) << label;
            EXPECT_EQ(std::vector<std::uint8_t>(output.data(), output.data() + output.size()),
                      std::vector<std::uint8_t>(static_cast<std::size_t>(c.length), 0xAB))
                << label;
        } catch (const schema::RealmRequestError& error) {
            EXPECT_EQ(error.kind(), schema::RealmRequestError::Case::unavailable) << label;
        }
        // Set only after a normal return, so a missing throw and an unexpected one both show up
        // here.
        EXPECT_EQ(answered, c.answers) << label;
        EXPECT_EQ(archive.request, std::vector<std::uint8_t>(request, request + 2)) << label;
        // Released exactly once, the pointer the archive answered (null too), wiped first.
        EXPECT_EQ(archive.released, std::vector<void*>{archive.answered}) << label;
        for (std::uint8_t byte : archive.releasedContents) ASSERT_EQ(byte, 0) << label;
    }
}

}  // namespace native_bridge_test
}  // namespace
}  // namespace velthor::core::ssh
