#pragma once
// The realm's root item in 1Password: the secret references that name its
// fields, finding it by title, and creating it with fresh keys.
//
// A reference is "op://vault/item/field" or "op://vault/item/section/field";
// components use only ASCII letters, digits, "-", "_", "." and space, are
// neither empty nor "." nor "..", and carry no leading or trailing space.
//
// Accepted inputs of the lookups: a vault id of exactly 26 ASCII letters or
// digits (the same rule for the item ids `op` reports); an item title that,
// trimmed of white space and line ends, has 1 to 255 UTF-8 bytes (creation also
// refuses a character of the control or format category, Cc or Cf, in it). The
// trimmed title is the one used.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "enrollment/cli_child.hpp"

namespace velthor::enrollment {

struct MacEnrollmentSettings;

class EnrollmentRootReference {
public:
    // Trims the text first; invalidRootReference for anything but a reference
    // of at most 4096 bytes as described above. The scheme may be in any case.
    explicit EnrollmentRootReference(std::string_view text);

    static const EnrollmentRootReference& privateDefault();  // op://Private/ROOT_KEYPAIR/root-private-key
    static const EnrollmentRootReference& production();      // op://Velthor Production/ROOT_KEYPAIR/root-private-key

    // "op://" and the components joined with "/", the scheme in lower case.
    const std::string& value() const noexcept { return value_; }
    const std::string& vault() const noexcept { return vault_; }
    const std::string& item() const noexcept { return item_; }
    const std::optional<std::string>& section() const noexcept { return section_; }
    const std::string& field() const noexcept { return field_; }

    // The same reference with its last component replaced by `field`.
    std::string value(std::string_view forField) const;

    bool operator==(const EnrollmentRootReference&) const = default;

private:
    std::string value_;
    std::string vault_;
    std::string item_;
    std::optional<std::string> section_;
    std::string field_;
};

// The labels of the root item's four fields, also the field names of its references.
inline constexpr std::string_view rootPublicKeyField = "root-public-key";
inline constexpr std::string_view rootPrivateKeyField = "root-private-key";
inline constexpr std::string_view requestPublicKeyField = "realm-request-public-key";
inline constexpr std::string_view requestPrivateKeyField = "realm-request-private-key";

namespace RealmVaultEnrollment {

// 26 ASCII letters or digits.
bool isAcceptedIdentifier(std::string_view text) noexcept;
// The trimmed title, or invalidRequest (with `refuseControlCharacters`, also
// for a Cc or Cf character).
std::string acceptedTitle(std::string_view title, bool refuseControlCharacters);

// The id of the one item in the vault whose title equals the trimmed title
// ignoring case (Unicode default case folding, not locale-aware), archived
// items included. invalidRequest for refused inputs (before `op` runs),
// rootItemNotFound, ambiguousRootItem,
// invalidCredential for a matched id outside the rule; a listing that is not
// a JSON array of {"id","title"} fails with the JSON decoding error; the
// runner's errors pass unchanged.
asio::awaitable<std::string> findRootItem(const std::string& vaultID, const std::string& itemTitle, CLIRun run);

// Reuses the one item with that title (issuing through `op run`), or creates it
// with a new root key pair and realm request key pair and issues in process.
// A created item stays in 1Password whatever fails afterwards.
asio::awaitable<std::string> createOrReuseRootItem(const MacEnrollmentSettings& settings, const std::string& vaultID,
                                                   const std::string& itemTitle, bool canApprove,
                                                   const std::string& devicePublicKey, CLIRun run);

}  // namespace RealmVaultEnrollment

}  // namespace velthor::enrollment
