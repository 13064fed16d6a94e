/*
 * Keeps push state in two places. Journals live in a folder, with older values in the user
 * defaults moved over the first time a load finds nothing; retirement records live in the keychain
 * behind three closures. RealmRootItem is one more defaults value. Data in the defaults is stored
 * as base64 text through defaultsData and setDefaultsData, and values that do not decode as JSON
 * are treated as absent.
 */
#include "core/runtime/realm_push_stores.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "platform/atomic_file.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::runtime {

namespace {

using schema::RealmRequestError;

// The value of "me.qlx.velthor.lastPushToken.v3".
struct LegacyPushToken {
    std::string environment;
};

void fromJson(const schema::JsonReader& in, LegacyPushToken& out) {
    out.environment = in.read<std::string>("environment");
}

template <class T>
std::optional<T> decodeData(const std::optional<Bytes>& data) {
    if (!data) {
        return std::nullopt;
    }
    try {
        return schema::decodeJsonData<T>(*data);
    } catch (const schema::JsonDecodingError&) {
        return std::nullopt;
    }
}

std::string_view textOf(const base::SecretBytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::optional<Bytes> defaultsData(const platform::UserDefaults& defaults, std::string_view key) {
    const auto value = defaults.get(key);
    // A value of another type under the key counts as none.
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return base::decodeBase64(value->get<std::string>());
}

void setDefaultsData(platform::UserDefaults& defaults, std::string_view key, ByteView data) {
    defaults.set(key, nlohmann::json(base::encodeBase64(data)));
}

std::optional<Journal> RealmPushJournal::load(const JournalKey& key) const {
    // The folder comes first, so leftover defaults cannot replace a journal already saved for this
    // key.
    if (auto journal = folder_.load(key)) {
        return journal;
    }
    return migrateLegacy(key);
}

void RealmPushJournal::save(const JournalKey& key, const Journal& journal) const { folder_.save(key, journal); }

std::optional<Journal> RealmPushJournal::migrateLegacy(const JournalKey& key) const {
    // The old values carry no key, so whichever key is loaded first without a journal receives
    // them. The old journal is preferred; the old token supplies only the environment and is used
    // when that journal is absent or does not decode.
    std::optional<Journal> journal = decodeData<Journal>(defaultsData(*defaults_, legacyJournalKey));
    if (!journal) {
        if (const auto legacy = decodeData<LegacyPushToken>(defaultsData(*defaults_, legacyTokenKey))) {
            journal = Journal{legacy->environment, 0, false};
        }
    }
    if (journal) {
        // Must come before the removals below: if saving throws, the next load can try the
        // migration again.
        save(key, *journal);  // a failure leaves both defaults in place
    }
    // Reached with nothing to migrate as well, so values that do not decode are cleared and not
    // examined on every load.
    defaults_->remove(legacyJournalKey);
    defaults_->remove(legacyTokenKey);
    return journal;
}

RealmPushRetirements RealmPushRetirements::keychain(platform::SecretStore& keychain) {
    // Every keychain failure is the runtime's unavailable; a missing item is none.
    auto guarded = [](auto&& step) {
        try {
            return step();
        } catch (const platform::SecretStoreError&) {
            throw RealmRequestError::unavailable();
        }
    };
    RealmPushRetirements out;
    out.all = [&keychain, guarded] {
        return guarded([&keychain] {
            std::vector<RealmPushRetirement> records;
            for (const auto& account : keychain.listAccounts(keychainService)) {
                const auto data = keychain.read(keychainService, account);
                // An account can disappear between the listing and the read; it is skipped and the
                // rest are still returned.
                if (!data) {
                    continue;
                }
                try {
                    records.push_back(core::approval::decodeRetirement(textOf(*data)));
                } catch (const schema::JsonDecodingError&) {
                    keychain.remove(keychainService, account);  // it must not block the list again
                }
            }
            return records;
        });
    };
    out.remove = [&keychain, guarded](const JournalKey& key) {
        guarded([&] { keychain.remove(keychainService, core::approval::journalKeyHash(key)); });
    };
    out.save = [&keychain, guarded](const RealmPushRetirement& record) {
        // Encoded outside the guard, so an encoding failure is not reported as an unavailable
        // keychain. The account is the hash of the record's key, the same one remove computes, so
        // saving and removing by key meet at one entry.
        const std::string json = core::approval::encodeRetirement(record);
        guarded([&] { keychain.write(keychainService, core::approval::journalKeyHash(record.key), base::asBytes(json)); });
    };
    return out;
}

void toJson(schema::Json& out, const RealmRootItem& item) {
    out = schema::Json::object();
    schema::writeField(out, "itemTitle", item.itemTitle);
    schema::writeField(out, "realm", item.realm);
    schema::writeField(out, "vaultID", item.vaultID);
}

void fromJson(const schema::JsonReader& in, RealmRootItem& out) {
    out.itemTitle = in.read<std::string>("itemTitle");
    out.realm = in.readOptional<std::string>("realm");
    out.vaultID = in.read<std::string>("vaultID");
}

void RealmRootItem::save(platform::UserDefaults& defaults) const {
    Bytes data;
    try {
        data = schema::encodeJsonData(*this);
    } catch (const schema::JsonEncodingError&) {
        // The earlier item is dropped as well, so a later load cannot return it in place of the
        // one that failed to encode.
        remove(defaults);
        return;
    }
    setDefaultsData(defaults, defaultsKey, data);
}

std::optional<RealmRootItem> RealmRootItem::load(const platform::UserDefaults& defaults, std::string_view realm) {
    auto item = decodeData<RealmRootItem>(defaultsData(defaults, defaultsKey));
    // An item stored without a realm is accepted for any realm. One that names a different realm
    // is hidden from this caller but stays stored.
    if (item && item->realm && *item->realm != realm) {
        return std::nullopt;
    }
    return item;
}

void RealmRootItem::remove(platform::UserDefaults& defaults) { defaults.remove(defaultsKey); }

}  // namespace velthor::core::runtime
