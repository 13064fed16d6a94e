/*
 * Reads a catalog entry from strict JSON and proves that its fields agree with each other before
 * its public key is used. The work has two stages: decodeEntry checks only that each member is
 * present and has the right JSON type, and Entry::Key checks the values and returns the parsed
 * key. An Entry fresh from decodeEntry may therefore still hold a bad id or fingerprint until Key
 * has been called. Both stages fail with invalidCatalog.
 */
#include "core/archive/catalog.hpp"

#include <algorithm>
#include <optional>

#include "schema/strict_json.hpp"

namespace velthor::core::archive::catalog {
namespace {

constexpr auto catalogFailure = crypto::CoreCryptoErrorCode::invalidCatalog;
constexpr std::int64_t largestVersion = 9007199254740991;  // 2^53 - 1
constexpr std::size_t textLimit = 4096;
constexpr std::size_t bookmarkCount = 100;

void require(bool ok) {
    if (!ok) fail(catalogFailure);
}

// The entry's members as they come, each absent or null as nullopt.
struct plain {
    std::optional<std::string> ID;
    std::optional<std::int64_t> Version;
    std::optional<std::string> Title;
    std::optional<std::string> Type;
    std::optional<std::string> Public;
    std::optional<std::string> Fingerprint;
    std::optional<std::vector<std::string>> Bookmarks;

    static constexpr auto jsonMembers() {
        using schema::strictjson::member;
        return std::make_tuple(member("item_id", &plain::ID), member("item_version", &plain::Version),
                               member("title", &plain::Title), member("key_type", &plain::Type),
                               member("public_key", &plain::Public), member("fingerprint", &plain::Fingerprint),
                               member("ssh_bookmarks", &plain::Bookmarks));
    }
};

// An authorized-keys line with no options and no comment: the key type, one
// space and the base64 of the wire key, written back exactly as it was read.
ssh::PublicKey parseAuthorizedLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    require(space != std::string_view::npos);
    SecretBytes wire;
    require(base::decodeBase64(line.substr(space + 1), wire));
    const auto key = ssh::parsePublicKey(wire);
    require(key.has_value());
    const Bytes canonical = key->wire();
    // Writing the key back and comparing whole lines refuses what the decoders alone might let
    // through, such as a type name that disagrees with the key inside the base64.
    require(line == std::string(key->typeName()) + " " + base::encodeBase64(canonical));
    return *key;
}

}  // namespace

bool isIdentifier(std::string_view text) noexcept {
    return text.size() == 26 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

ssh::PublicKey Entry::Key() const {
    require(isIdentifier(ID));
    require(Version >= 0 && Version <= largestVersion);
    require(!Title.empty() && Title.size() <= textLimit);
    require(Bookmarks.size() <= bookmarkCount);

    const ssh::PublicKey key = parseAuthorizedLine(Public);
    // The fingerprint is computed again from the parsed key, so an entry cannot pair one key with
    // the fingerprint of another.
    require(Fingerprint == ssh::fingerprint(key.wire()));

    if (Type == "RSA") {
        // The listed type and the type found in the key must agree; an Ed25519 key listed as "RSA"
        // stops here.
        require(key.type == ssh::KeyType::rsa);
        require(key.modulusBits() >= 2048 && key.modulusBits() <= 8192);
        // The wire parser already holds e odd and at least 3.
    } else {
        require(Type == "ED25519" && key.type == ssh::KeyType::ed25519);
    }
    for (const std::string& bookmark : Bookmarks)
        require(bookmark.starts_with("ssh://") && bookmark.size() <= textLimit);
    return key;
}

Entry decodeEntry(std::string_view document) {
    plain decoded;
    try {
        schema::strictjson::decode(document, &decoded, entryLimit, false);
    } catch (const crypto::CoreCryptoError&) {
        fail(catalogFailure);
    }
    // Tests presence, not content: version 0 and an empty bookmark list both pass.
    require(decoded.ID && decoded.Version && decoded.Title && decoded.Type && decoded.Public &&
            decoded.Fingerprint && decoded.Bookmarks);
    Entry entry;
    entry.ID = std::move(*decoded.ID);
    entry.Version = *decoded.Version;
    entry.Title = std::move(*decoded.Title);
    entry.Type = std::move(*decoded.Type);
    entry.Public = std::move(*decoded.Public);
    entry.Fingerprint = std::move(*decoded.Fingerprint);
    entry.Bookmarks = std::move(*decoded.Bookmarks);
    return entry;
}

}  // namespace velthor::core::archive::catalog
