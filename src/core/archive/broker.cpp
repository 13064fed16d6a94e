/*
 * Turns the JSON text of a vault item into an owned SSH signer and answers each refused check with
 * the same code, keyAccessFailed. ParseItem derives the expected public key from the catalog entry
 * first, so a bad entry is refused before the item is decoded. It then compares the item with the
 * entry and the vault id, collects the key fields by id, and passes the private key bytes to
 * ParsePrivateKey, which accepts them only if their public half matches the expected key.
 */
#include "core/archive/broker.hpp"

#include <array>
#include <optional>
#include <set>

#include "schema/strict_json.hpp"

namespace velthor::core::archive::broker {
namespace {

constexpr auto keyFailure = crypto::CoreCryptoErrorCode::keyAccessFailed;
constexpr std::size_t fieldLimit = 1000;

void require(bool ok) {
    if (!ok) fail(keyFailure);
}

struct ItemVault {
    std::string id;
    static constexpr auto jsonMembers() { return std::make_tuple(schema::strictjson::member("id", &ItemVault::id)); }
};

struct ItemField {
    std::string id;
    std::string type;
    schema::strictjson::SecretText value;
    schema::strictjson::RawJSON section;
    static constexpr auto jsonMembers() {
        using schema::strictjson::member;
        return std::make_tuple(member("id", &ItemField::id), member("type", &ItemField::type),
                               member("value", &ItemField::value), member("section", &ItemField::section));
    }
};

struct Item {
    std::string id;
    // Optional, so that a missing or null version is refused instead of passing for version 0,
    // which an entry may hold.
    std::optional<std::int64_t> version;
    std::string category;
    ItemVault vault;
    std::vector<ItemField> fields;
    static constexpr auto jsonMembers() {
        using schema::strictjson::member;
        return std::make_tuple(member("id", &Item::id), member("version", &Item::version),
                               member("category", &Item::category), member("vault", &Item::vault),
                               member("fields", &Item::fields));
    }
};

// The four fields that matter, by id, with the type each must have.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> keyFields{{
    {"key_type", "STRING"},
    {"public_key", "STRING"},
    {"fingerprint", "STRING"},
    {"private_key", "CONCEALED"},
}};

}  // namespace

std::unique_ptr<ssh::OwnedSigner> ParsePrivateKey(ByteView privateKeyFile, const ssh::PublicKey& expected) {
    std::unique_ptr<ssh::OwnedSigner> signer;
    try {
        signer = std::make_unique<ssh::OwnedSigner>(ssh::parsePrivateKeyFile(privateKeyFile));
    } catch (const crypto::CoreCryptoError&) {
        fail(keyFailure);
    }
    if (signer->publicKey().wire() != expected.wire()) {
        signer->Destroy();
        fail(keyFailure);
    }
    return signer;
}

std::unique_ptr<ssh::OwnedSigner> ParseItem(std::string_view item, std::string_view vaultID,
                                            const catalog::Entry& entry) {
    std::optional<ssh::PublicKey> expected;
    try {
        expected = entry.Key();
    } catch (const crypto::CoreCryptoError&) {
        fail(keyFailure);
    }

    Item decoded;
    try {
        // With true as the last argument, members that the structs above don't name are let
        // through; the catalog passes false for its stricter entries.
        schema::strictjson::decode(item, &decoded, itemLimit, true);
    } catch (const crypto::CoreCryptoError&) {
        fail(keyFailure);
    }
    require(decoded.id == entry.ID);
    require(decoded.version.has_value() && *decoded.version == entry.Version);
    require(decoded.category == "SSH_KEY");
    require(decoded.vault.id == vaultID);
    require(decoded.fields.size() <= fieldLimit);

    std::set<std::string_view> seen;
    std::array<const schema::strictjson::SecretText*, keyFields.size()> kept{};
    for (const ItemField& field : decoded.fields) {
        // An id may occur once among all fields, not just the four key fields, so no later field
        // can replace a kept value.
        require(!field.id.empty() && seen.insert(field.id).second);
        for (std::size_t i = 0; i < keyFields.size(); ++i) {
            if (field.id != keyFields[i].first) continue;
            require(field.type == keyFields[i].second);
            require(!field.value.bytes.empty());
            // Raw text tells the cases apart: an absent section is empty, an explicit null reads
            // "null", and anything else means the field sits in a section.
            require(field.section.text.empty() || field.section.text == "null");
            // Points into decoded.fields, so that vector must not change until the private key has
            // been copied below.
            kept[i] = &field.value;
        }
    }
    const auto keptText = [&](std::size_t i) { return kept[i] != nullptr ? kept[i]->view() : std::string_view(); };
    // The indexes follow the order of keyFields: 0 key_type, 1 public_key, 2 fingerprint, 3
    // private_key. Reordering that table means changing these lines too.
    require(kept[1] != nullptr && keptText(1) == entry.Public);
    require(kept[2] != nullptr && keptText(2) == entry.Fingerprint);
    require(kept[0] != nullptr && keptText(0) == entry.Type);
    require(kept[3] != nullptr);

    const SecretBytes privateKey(kept[3]->bytes.span());
    return ParsePrivateKey(privateKey, *expected);
}

}  // namespace velthor::core::archive::broker
