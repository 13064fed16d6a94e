#pragma once
// The realm runtime's three small stores outside its databases.
//
// RealmPushJournal: the push reconciler's load/save effects over the journal
//  files (core::PushJournalFolder, one "<journalKeyHash>.json" per key under
//  Application Support "Velthor/push-registration/"). A key without a file
//  takes over the journal that older versions kept in the user defaults, once:
//   1. "me.qlx.velthor.pushRegistration.v3" decodes as a Journal: save it for the key;
//   2. else "me.qlx.velthor.lastPushToken.v3" decodes as {"environment"}: save
//      {environment, 0, false} for the key;
//   3. a failed save is thrown and both defaults stay as they were;
//   4. both defaults are removed (also when neither was readable) and the
//      saved journal, or none, is answered.
//  An existing file that does not read or decode is thrown: a damaged journal
//  never reads as absent.
//
// RealmPushRetirements: the pending retirements, one keychain item each
//  (service "me.qlx.velthor.push-retirement", account journalKeyHash(key),
//  value the record's compact JSON). `all` answers the records in account
//  order, deletes (and skips) a record that does not decode and throws
//  RealmRequestError.unavailable for any keychain failure; `remove` of a key
//  with no item succeeds; `save` replaces the key's item.
//
// RealmRootItem: which 1Password item holds the realm's root key pair, kept
//  under the user-defaults key "me.qlx.velthor.realm.root-item.v3";
//  {"itemTitle", "realm" (left out when absent), "vaultID"}. Loading for a
//  realm answers none for missing or unreadable data or an item of another
//  realm; an item without a realm serves every realm. Never fails.
//
// A user-defaults value that holds bytes (the legacy journals, the root item)
// is stored as the bytes' padded standard base64 text, the codec's rule for
// bytes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/approval/push_registration_journal.hpp"
#include "core/approval/push_retirements.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "base/bytes.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::runtime {

using base::ByteView;
using base::Bytes;
using core::approval::Journal;
using core::approval::JournalKey;
using core::approval::RealmPushRetirement;

class RealmPushJournal {
public:
    static constexpr std::string_view legacyJournalKey = "me.qlx.velthor.pushRegistration.v3";
    static constexpr std::string_view legacyTokenKey = "me.qlx.velthor.lastPushToken.v3";

    // `defaults` must outlive the journal and every copy of its effects.
    RealmPushJournal(core::approval::PushJournalFolder folder, platform::UserDefaults& defaults)
        : folder_(std::move(folder)), defaults_(&defaults) {}

    std::filesystem::path fileURL(const JournalKey& key) const { return folder_.fileFor(key); }
    // Throws platform::FileError or schema::JsonDecodingError.
    std::optional<Journal> load(const JournalKey& key) const;
    // Throws platform::FileError.
    void save(const JournalKey& key, const Journal& journal) const;
    // Steps 1 to 4 above for a key that has no file.
    std::optional<Journal> migrateLegacy(const JournalKey& key) const;

private:
    core::approval::PushJournalFolder folder_;
    platform::UserDefaults* defaults_;
};

struct RealmPushRetirements {
    static constexpr std::string_view keychainService = "me.qlx.velthor.push-retirement";

    std::function<std::vector<RealmPushRetirement>()> all;
    std::function<void(const JournalKey&)> remove;
    std::function<void(const RealmPushRetirement&)> save;

    // Over `keychain`, which must outlive every copy.
    static RealmPushRetirements keychain(platform::SecretStore& keychain);
};

struct RealmRootItem {
    static constexpr std::string_view defaultsKey = "me.qlx.velthor.realm.root-item.v3";

    std::string itemTitle;
    std::optional<std::string> realm;
    std::string vaultID;

    void save(platform::UserDefaults& defaults) const;
    static std::optional<RealmRootItem> load(const platform::UserDefaults& defaults, std::string_view realm);
    static void remove(platform::UserDefaults& defaults);

    bool operator==(const RealmRootItem&) const = default;
};

void toJson(schema::Json& out, const RealmRootItem& item);
void fromJson(const schema::JsonReader& in, RealmRootItem& out);

// The bytes a user-defaults key holds (its base64 text); none when the key is
// absent or does not hold base64 text.
std::optional<Bytes> defaultsData(const platform::UserDefaults& defaults, std::string_view key);
void setDefaultsData(platform::UserDefaults& defaults, std::string_view key, ByteView data);

}  // namespace velthor::core::runtime
