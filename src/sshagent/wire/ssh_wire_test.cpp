/*
 * Round-trips values through WireWriter and WireReader, then gives parsePublicKey one sound key
 * blob and three damaged copies, and pins the text form of a fingerprint. Fields must be read in
 * the order they were written, since the bytes carry lengths but no field types. Refusals are
 * checked as a false return or an empty optional.
 */
#include "sshagent/wire/ssh_wire.hpp"

#include <gtest/gtest.h>

namespace velthor::sshagent::wire {
namespace {

// Gives 51 bytes: 4 + 11 for the name, then 4 + 32 for the key.
Bytes ed25519Wire() {
    WireWriter writer;
    writer.string(std::string_view("ssh-ed25519"));
    writer.string(Bytes(32, 0x11));
    return writer.take();
}

TEST(SshWire, ReadsWhatTheWriterWritesAndRefusesNegativeMpints) {
    WireWriter writer;
    writer.uint32(0xDEADBEEF);
    writer.string(std::string_view("name"));
    writer.mpint(Bytes{0x00, 0x00, 0x80, 0x01});  // leading zeros dropped, sign byte added
    writer.mpint(Bytes{});
    const Bytes wire = writer.take();
    EXPECT_EQ(wire.size(), 4u + 4 + 4 + 4 + 3 + 4);

    WireReader reader(wire);
    std::uint32_t value = 0;
    std::string_view name;
    ByteView magnitude;
    ByteView zero;
    ASSERT_TRUE(reader.readUint32(value) && reader.readText(name) && reader.readMpint(magnitude) &&
                reader.readMpint(zero));
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(name, "name");
    EXPECT_EQ(Bytes(magnitude.begin(), magnitude.end()), (Bytes{0x80, 0x01}));
    EXPECT_TRUE(zero.empty());
    EXPECT_TRUE(reader.empty());

    // Length 1, then 0x80: the set top bit makes it negative in two's complement.
    const Bytes negative{0, 0, 0, 1, 0x80};
    WireReader negativeReader(negative);
    EXPECT_FALSE(negativeReader.readMpint(magnitude));
}

TEST(SshWire, PublicKeyParserRefusesTruncationOverlongLengthsAndTrailingData) {
    const Bytes good = ed25519Wire();
    const auto key = parsePublicKey(good);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->type, KeyType::ed25519);
    EXPECT_EQ(key->wire(), good);

    Bytes trailing = good;
    trailing.push_back(0);
    // The key's length still says 32, but only 31 bytes follow.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes overlong = good;
    // Low byte of the big-endian length: 11 becomes 255, with 47 bytes after it.
    overlong[3] = 0xFF;  // name length past the end
    for (const Bytes* wire : {&trailing, &truncated, &overlong}) EXPECT_FALSE(parsePublicKey(*wire).has_value());
}

TEST(SshWire, FingerprintIsUnpaddedStandardBase64OfSha256) {
    // SHA-256 of the empty string, e3b0c442...b855, in unpadded standard base64.
    EXPECT_EQ(fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

}  // namespace
}  // namespace velthor::sshagent::wire
