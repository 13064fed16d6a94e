// The public Biscuit sample tokens: the valid ones verify against the samples'
// root key and show the listed facts; the broken ones are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "biscuit/token.hpp"

namespace velthor::biscuit {
namespace {

// Checks token parsing and verification against sample files on disk, with samples.json giving the
// expected contents. The fixture loads that JSON and the root key before each test; a test then
// reads a token file and passes its bytes with a root key to parseAndVerify. Valid tokens are
// compared block by block with the JSON, whose source text is first split into facts, rules and
// checks. The other tests expect a BiscuitError for broken tokens, wrong root keys and extensions
// that the token's next key does not permit.
const std::filesystem::path kSamplesDir = VELTHOR_SHARED_DIR "/biscuit-samples";

// Opens in binary mode and uses stream-buffer iterators, so no byte is translated or skipped as
// whitespace. A file that cannot be opened yields an empty result rather than an error, and the
// failure then shows up in the caller.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes fromHex(const std::string& hex) { return base::decodeHex(hex).value(); }

std::string toHex(const Bytes& bytes) { return base::encodeHex(bytes); }

// The parts of a block's Datalog source: facts in order, and counts of rules
// and checks.
struct ExpectedCode {
    std::vector<std::string> facts;
    std::size_t rules = 0;
    std::size_t checks = 0;
};

// Sorts source lines by their text alone. From "a(1);", "b($x) <- a($x);" and "check if a(1);" it
// returns the fact "a(1)", one rule and one check. Facts keep their order, because the caller
// compares them as a sequence.
ExpectedCode splitCode(const std::string& code) {
    ExpectedCode out;
    std::size_t start = 0;
    while (start < code.size()) {
        std::size_t end = code.find('\n', start);
        // A last line without a newline runs to the end of the text; `start` then becomes size + 1
        // and ends the loop.
        if (end == std::string::npos) end = code.size();
        std::string line = code.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The printed facts that these are compared with carry no closing semicolon.
        if (line.back() == ';') line.pop_back();
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind("check ", 0) == 0 || line.rfind("reject ", 0) == 0) {
            ++out.checks;
        } else if (line.find(" <- ") != std::string::npos) {
            ++out.rules;
        } else {
            out.facts.push_back(line);
        }
    }
    return out;
}

class Samples : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture for each test, so the JSON is parsed anew every time and no
    // test sees another's changes. A skip or a fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        if (!std::filesystem::exists(kSamplesDir / "samples.json")) {
            GTEST_SKIP() << "Biscuit samples not found at " << kSamplesDir;
        }
        std::ifstream in(kSamplesDir / "samples.json");
        samples_ = nlohmann::json::parse(in);
        const Bytes root = fromHex(samples_.at("root_public_key").get<std::string>());
        // Must come before the copy, which writes as many bytes as `root` holds without checking
        // the destination's size.
        ASSERT_EQ(root.size(), 32u);
        std::copy(root.begin(), root.end(), root_.key.begin());
    }

    // Returns a reference into `samples_`, valid as long as the fixture. An unlisted file name
    // throws, which fails the test instead of comparing with nothing.
    const nlohmann::json& testCase(const std::string& file) const {
        for (const auto& entry : samples_.at("testcases")) {
            if (entry.at("filename") == file) return entry;
        }
        throw std::runtime_error("no sample " + file);
    }

    nlohmann::json samples_;
    Ed25519PublicKey root_;
};

TEST_F(Samples, ValidTokensVerifyAndShowTheirBlocks) {
    for (const char* file : {"test001_basic.bc", "test020_sealed.bc", "test036_secp256r1.bc",
                             "test037_secp256r1_third_party.bc"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = readFile(kSamplesDir / file);
        const Token token = parseAndVerify(bytes, root_);
        // Writing the token back must reproduce the file byte for byte, and the digest below must
        // equal the SHA-256 of the whole file.
        EXPECT_EQ(serialize(token), bytes);
        EXPECT_EQ(tokenDigest(token), crypto::sha256(bytes));
        EXPECT_FALSE(token.hasRootKeyId());

        const auto& expected = testCase(file).at("token");
        // Fatal on mismatch, because the loop uses one index for both the token and the JSON list.
        ASSERT_EQ(token.blockCount(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            const TokenBlock& block = token.block(i);
            const auto& want = expected[i];
            const ExpectedCode code = splitCode(want.at("code").get<std::string>());
            std::vector<std::string> printed;
            for (const auto& fact : block.facts) printed.push_back(fact.toString());
            EXPECT_EQ(printed, code.facts);
            EXPECT_EQ(block.ruleCount, code.rules);
            EXPECT_EQ(block.checkCount, code.checks);
            EXPECT_EQ(block.symbols, want.at("symbols").get<std::vector<std::string>>());
            EXPECT_EQ(block.version, want.at("version").get<std::uint32_t>());
            EXPECT_EQ(block.publicKeyCount, want.at("public_keys").size());
            EXPECT_FALSE(block.context.has_value());
            // A null external key in the JSON marks a block without a third-party signature, so
            // the parsed block must have none either.
            if (want.at("external_key").is_null()) {
                EXPECT_FALSE(block.externalKey.has_value());
            } else {
                ASSERT_TRUE(block.externalKey.has_value());
                // The JSON writes the key as algorithm name, slash and hex digits, so the same
                // form is built here and both parts are checked in one comparison.
                const std::string name = block.externalKey->algorithm == Algorithm::secp256r1 ? "secp256r1/" : "ed25519/";
                EXPECT_EQ(name + toHex(block.externalKey->key), want.at("external_key").get<std::string>());
            }
        }
    }
}

TEST_F(Samples, SealedFlagFollowsTheProof) {
    // Both outcomes are needed: a flag stuck at one value would pass either line alone.
    EXPECT_FALSE(parseAndVerify(readFile(kSamplesDir / "test001_basic.bc"), root_).sealed());
    EXPECT_TRUE(parseAndVerify(readFile(kSamplesDir / "test020_sealed.bc"), root_).sealed());
}

TEST_F(Samples, TokensWithEd25519NextKeysCannotBeExtendedHere) {
    const Token token = parseAndVerify(readFile(kSamplesDir / "test001_basic.bc"), root_);
    const auto key = crypto::P256PrivateKey::generate();
    // The facts and the P-256 signing key are ordinary input, so the refusal is down to the
    // token's own next key.
    const std::vector<Fact> facts = {Fact{"x", {}}};
    // Wrapping both calls as functions sends them through the same try block. They capture by
    // reference and run while the locals still exist.
    for (const auto& action : std::vector<std::function<void()>>{[&] { appendThirdParty(token, facts, key); },
                                                                 [&] { seal(token); }}) {
        try {
            action();
            ADD_FAILURE() << "extended";
        } catch (const BiscuitError& error) {
            EXPECT_EQ(error.code(), BiscuitErrorCode::unsupportedAlgorithm);
        }
    }
}

TEST_F(Samples, BrokenTokensAreRefused) {
    // All these files must end in the same code, including the reordered one, whose blocks may
    // each be intact but no longer follow the key that signed them.
    for (const char* file : {"test002_different_root_key.bc", "test003_invalid_signature_format.bc",
                             "test004_random_block.bc", "test005_invalid_signature.bc",
                             "test006_reordered_blocks.bc"}) {
        SCOPED_TRACE(file);
        try {
            parseAndVerify(readFile(kSamplesDir / file), root_);
            ADD_FAILURE() << "accepted";
        } catch (const BiscuitError& error) {
            EXPECT_EQ(error.code(), BiscuitErrorCode::invalidSignature) << error.what();
        }
    }
}

TEST_F(Samples, WrongRootKeyIsRefused) {
    Ed25519PublicKey other = root_;
    // Flips one bit in a copy, so a key that differs in the lowest bit of its first byte must
    // already fail.
    other.key[0] ^= 1;
    try {
        parseAndVerify(readFile(kSamplesDir / "test001_basic.bc"), other);
        ADD_FAILURE() << "accepted";
    } catch (const BiscuitError& error) {
        EXPECT_EQ(error.code(), BiscuitErrorCode::invalidSignature);
    }
    // A freshly generated P-256 key is a root of another algorithm and cannot match the samples.
    // Only the exception type is checked here, not its code.
    const auto p256 = crypto::P256PrivateKey::generate().publicKey();
    EXPECT_THROW(parseAndVerify(readFile(kSamplesDir / "test036_secp256r1.bc"), p256), BiscuitError);
}

}  // namespace
}  // namespace velthor::biscuit
