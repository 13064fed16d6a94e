#pragma once
// Field values and SSH keys out of an item's decrypted details. Pure functions
// of their arguments; every failure is a protocol::OnePasswordError without any text of
// the item.
//
// Details members read here: "fields" (field objects), "sections" (objects with
// "id", "name", "title" and their own "fields"), and the string members
// "password" and "notesPlain". A field is named by any of "id", "name", "n",
// "label", "designation"; its value is "value" or, failing that, "v".
//
// itemFieldValue(path, details):
//  1. The path splits at every "/" (empty pieces kept); more than two pieces is
//     invalidResponse.
//  2. The last piece is the percent-encoded field name; a piece that does not
//     decode (a bad escape, or bytes that are not UTF-8) is invalidResponse.
//  3. One piece: the candidates are itemFields(details). Two pieces: the first
//     is the percent-encoded section name, matched exactly against each
//     section's "id", "name" or "title" (none notFound, several
//     ambiguousReference); the candidates are that section's fields.
//  4. One matching candidate: its string "value", else its string "v", else
//     notFound. Several: ambiguousReference. None: for the one-piece names
//     "password" and "notesPlain" the details' own string member of that name,
//     otherwise notFound.
//
// SSH key field: among itemFields(details), an object whose "k", or else "t", is
// exactly "sshKey"; its texts sit in "a" -> "sshKeyAttributes" -> "privateKey" /
// "publicKey". None notFound, several ambiguousReference, a missing or
// non-string key text invalidResponse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/percent.hpp"
#include "core/vault/native_value.hpp"

namespace velthor::core::vault {

// The private key bytes exactly as the item stores its text, and the public key
// text as stored. The holder owns the private key.
struct OnePasswordSSHMaterial {
    SecretBytes privateKey;
    std::string publicKey;
};

// Every field: the details' own "fields", then each section's "fields" in order.
std::vector<const NativeValue*> itemFields(const NativeValue& details);

// The UTF-8 bytes of the value of the field that `path` names.
SecretBytes itemFieldValue(std::string_view path, const NativeValue& details);

// Percent-decoding of one path piece; nullopt for a bad escape or non-UTF-8.
using base::percentDecoded;

OnePasswordSSHMaterial readSSHMaterial(const NativeValue& details);
std::string readSSHPublicKey(const NativeValue& details);

}  // namespace velthor::core::vault
