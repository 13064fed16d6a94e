#pragma once
// SSH key catalog entries: the caller's short description of one SSH key item
// (item id and version, title, key type, public key, fingerprint, SSH
// bookmarks), validated before any private key is touched.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/bytes.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::core::archive::catalog {

inline constexpr std::size_t entryLimit = 65536;

// ^[a-z0-9]{26}$: a 1Password item or vault identifier in lower case.
bool isIdentifier(std::string_view text) noexcept;

struct Entry {
    std::string ID;                      // "item_id"
    std::int64_t Version = 0;            // "item_version"
    std::string Title;                   // "title"
    std::string Type;                    // "key_type": "RSA" or "ED25519"
    std::string Public;                  // "public_key": one authorized-keys line
    std::string Fingerprint;             // "fingerprint": "SHA256:..."
    std::vector<std::string> Bookmarks;  // "ssh_bookmarks"

    // The entry's public key after every rule of the entry holds; fails with
    // invalidCatalog.
    sshagent::wire::PublicKey Key() const;
};

// Strict JSON (at most 64 KiB, unknown members refused); every member must be
// present and not null. Fails with invalidCatalog.
Entry decodeEntry(std::string_view document);

}  // namespace velthor::core::archive::catalog
