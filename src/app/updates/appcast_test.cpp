// The appcast reader, the version order and the signature check of downloads
// (RFC 8032 section 7.1 test vectors, through the base64 texts the feed and
// Info.json carry).
#include "app/updates/appcast.hpp"

#include <gtest/gtest.h>

#include "app/updates/feed_updater.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"

namespace velthor::app::updates {
namespace {
namespace appcast_test {

// Builds one feed item. The length is taken as text so that a test can also write an empty or
// non-numeric one. The default signature is four base64 characters, so only three bytes: enough
// for parseAppcast, which the first test expects to keep such items, while the 64-byte size is
// checked later in checkForUpdate.
std::string item(const std::string& version, const std::string& url, const std::string& length,
                 const std::string& signature = "c2ln") {
    return "<item><title>Velthor " + version + "</title><sparkle:version>" + version +
           "</sparkle:version><enclosure url=\"" + url + "\" length=\"" + length +
           "\" type=\"application/vnd.debian.binary-package\" sparkle:edSignature=\"" + signature + "\"/></item>";
}

// Wraps items in a minimal channel. The root element has to declare the sparkle prefix, because
// the items use it for their version and signature names.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><title>Velthor</title>" +
           items + "</channel></rss>";
}

TEST(AppcastTest, ReadsUsableItemsAndPicksTheNewest) {
    const std::string xml =
        feed(item("1.2.0", "https://u.example/velthor_1.2.0.deb", "10") +
             item("1.10.0", "https://u.example/velthor_1.10.0.deb", "20") +
             // Unusable: no length, a length that is no number, no signature.
             item("9.0.0", "https://u.example/a.deb", "") + item("9.0.1", "https://u.example/b.deb", "12x") +
             item("9.0.2", "https://u.example/c.deb", "5", "") +
             "<item><title>enclosure attributes</title><enclosure url=\"https://u.example/velthor_1.9.deb\" "
             "length=\"7\" sparkle:version=\"1.9\" sparkle:shortVersionString=\"1.9 (beta)\" "
             "sparkle:edSignature=\"c2ln\"/></item>");
    // Six items go in and three come out, in document order: 1.2.0, 1.10.0 and the 1.9 item, which
    // has no version element and gives its version through the enclosure's attributes.
    const auto items = parseAppcast(xml);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].version, "1.2.0");
    EXPECT_EQ(items[0].displayVersion, "1.2.0");
    EXPECT_EQ(items[0].length, 10U);
    EXPECT_EQ(items[0].edSignature, "c2ln");
    EXPECT_EQ(items[2].version, "1.9");
    EXPECT_EQ(items[2].displayVersion, "1.9 (beta)");
    const auto newest = newestItem(items);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "1.10.0");  // by number, not by text
    EXPECT_EQ(newest->url, "https://u.example/velthor_1.10.0.deb");
    EXPECT_FALSE(newestItem({}));
    // A channel without items is a valid feed that offers nothing, not an error; checkForUpdate
    // ends such a feed as up to date.
    EXPECT_TRUE(parseAppcast(feed("")).empty());
}

TEST(AppcastTest, RefusesWhatIsNoPlainAppcast) {
    // Turns the exception into a value to compare. A document that parses gives nullopt, which
    // equals none of the expected codes, and an exception of another type escapes and fails the
    // test.
    const auto codeOf = [](const std::string& xml) -> std::optional<AppcastErrorCode> {
        try {
            (void)parseAppcast(xml);
            return std::nullopt;
        } catch (const AppcastError& error) {
            return error.code();
        }
    };
    // Apart from the DTD this document is well formed and has an rss root with a channel, so the
    // document type is the one reason left to refuse it.
    EXPECT_EQ(codeOf("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaa\">]><rss><channel/></rss>"),
              AppcastErrorCode::hasDocumentType);
    // The text up to the end of the rss start tag is 126 characters long, so a cut at 120 falls
    // inside the namespace attribute and leaves the tag open.
    EXPECT_EQ(codeOf(feed(item("1.0", "https://u.example/a", "1")).substr(0, 120)), AppcastErrorCode::malformed);
    // Both this document and the next are well-formed XML: one has the wrong root element, the
    // other has the right root but no channel.
    EXPECT_EQ(codeOf("<feed><channel/></feed>"), AppcastErrorCode::notAnAppcast);
    EXPECT_EQ(codeOf("<rss version=\"2.0\"></rss>"), AppcastErrorCode::notAnAppcast);
    EXPECT_EQ(codeOf(""), AppcastErrorCode::malformed);
}

TEST(AppcastTest, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The less obvious rows: leading zeros do not count ("1.02" equals "1.2"), a word ranks below
    // a number in the same place ("1.2-beta" before "1.2.1"), and the 30-digit number fits no
    // 64-bit integer, so digit runs must compare correctly at any length.
    for (const auto& c : std::vector<Case>{{"1.2", "1.2", 0},
                                           {"1.2", "1.2.0", -1},
                                           {"1.10", "1.9", 1},
                                           {"2", "10", -1},
                                           {"1.02", "1.2", 0},
                                           {"1.2.1", "1.2", 1},
                                           {"1.2beta", "1.2", -1},
                                           {"1.2-beta", "1.2.1", -1},
                                           {"1.2b2", "1.2b10", -1},
                                           {"1.2a", "1.2b", -1},
                                           {"123456789012345678901234567890", "99", 1}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped call must give the mirrored result. Both checks compare with exactly -1, 0
        // or 1, which is stricter than the sign that the header promises.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// The decoded value is dereferenced unchecked, so this is for literals that are known to be valid
// hex.
std::string base64OfHex(std::string_view hex) { return base::encodeBase64(*base::decodeHex(hex)); }

TEST(UpdateSignatureTest, RFC8032Vectors) {
    struct Vector {
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    // The messages are 0, 1 and 2 bytes long, so the empty file is covered too. Each key is 64 hex
    // digits (32 bytes) and each signature 128 (64 bytes).
    const std::vector<Vector> vectors = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
         "655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
         "0d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
         "27beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const auto key = base64OfHex(v.publicKey);
        const auto message = *base::decodeHex(v.message);
        const auto signature = base64OfHex(v.signature);
        EXPECT_TRUE(verifyUpdateSignature(key, message, signature)) << v.publicKey;

        // Even a single appended zero byte must break the signature; for the first vector this
        // turns an empty message into a one-byte one.
        auto changedMessage = message;
        changedMessage.push_back(0);
        EXPECT_FALSE(verifyUpdateSignature(key, changedMessage, signature));
        // One flipped bit keeps the signature at 64 bytes, so it passes the size check and has to
        // be refused by the Ed25519 verification itself.
        auto changedSignature = *base::decodeHex(v.signature);
        changedSignature[5] ^= 0x01;
        EXPECT_FALSE(verifyUpdateSignature(key, message, base::encodeBase64(changedSignature)));
        // Malformed texts verify as false.
        EXPECT_FALSE(verifyUpdateSignature(key.substr(0, 43), message, signature));
        // 64 bytes take 88 base64 characters. The first 84 are valid base64 without padding but
        // decode to 63 bytes, so the size check refuses them.
        EXPECT_FALSE(verifyUpdateSignature(key, message, signature.substr(0, 84)));
        // The signature before the line break is valid, so this holds only while the base64
        // decoder refuses trailing whitespace instead of skipping it.
        EXPECT_FALSE(verifyUpdateSignature(key, message, signature + "\n"));
    }
    // Another vector's key does not verify the first signature.
    EXPECT_FALSE(verifyUpdateSignature(base64OfHex(vectors[1].publicKey), {}, base64OfHex(vectors[0].signature)));
}

}  // namespace appcast_test
}  // namespace
}  // namespace velthor::app::updates
