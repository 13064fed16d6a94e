#pragma once
// A keychain double for tests (included by *_test.cpp only): an in-memory
// secret store that counts the reads of each account and can be told to fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace velthor::identity::testing {

class RecordingSecretStore final : public platform::SecretStore {
public:
    // Reads of (any service, account) seen so far.
    int reads(std::string_view account) const {
        const auto found = reads_.find(std::string(account));
        return found == reads_.end() ? 0 : found->second;
    }
    // Every read fails with an I/O error while set.
    bool failReads = false;

    std::optional<platform::SecretItem> readItem(std::string_view service, std::string_view account) override {
        ++reads_[std::string(account)];
        if (failReads) throw platform::SecretStoreError(platform::SecretStoreErrorCode::io, "read refused");
        return inner_.readItem(service, account);
    }
    void writeItem(std::string_view service, std::string_view account, std::span<const std::uint8_t> value,
                   std::span<const std::uint8_t> generic) override {
        inner_.writeItem(service, account, value, generic);
    }
    platform::SecretItem createItemIfAbsent(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> value,
                                            std::span<const std::uint8_t> generic) override {
        return inner_.createItemIfAbsent(service, account, value, generic);
    }
    bool remove(std::string_view service, std::string_view account) override {
        return inner_.remove(service, account);
    }
    std::vector<std::string> listAccounts(std::string_view service) override { return inner_.listAccounts(service); }

private:
    platform::InMemorySecretStore inner_;
    std::map<std::string, int> reads_;
};

}  // namespace velthor::identity::testing
