#pragma once
// 1Password SSH items: an item that holds an SSH key, checked against its
// catalog entry and vault, becomes an owned signer.

#include <memory>
#include <string_view>

#include "core/archive/catalog.hpp"
#include "core/archive/signer.hpp"

namespace velthor::core::archive::broker {

inline constexpr std::size_t itemLimit = 1048576;

// Parses the unencrypted private key file and requires that its public half, in
// wire form, equals the expected key's wire form byte for byte. Fails with
// keyAccessFailed; a refused key is destroyed before the failure leaves.
std::unique_ptr<ssh::OwnedSigner> ParsePrivateKey(ByteView privateKeyFile, const ssh::PublicKey& expected);

// Checks the item against the entry and the vault id and parses its private key
// with the entry's public key. Fails with keyAccessFailed.
std::unique_ptr<ssh::OwnedSigner> ParseItem(std::string_view item, std::string_view vaultID,
                                            const catalog::Entry& entry);

}  // namespace velthor::core::archive::broker
