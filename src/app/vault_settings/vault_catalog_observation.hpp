#pragma once
// The live read behind the vault settings' `catalog`: the settings query of the
// presentation catalog, observed on the database and handed to the feature.

#include <boost/asio/any_io_executor.hpp>

#include <functional>

#include "app/vault_settings/vault_settings_feature.hpp"
#include "database/serial_database.hpp"

namespace velthor::app::vault_settings {

// Reads CatalogQuery now and after every write of its tables and hands each
// value to `send` as catalogChanged, posted to `executor` (the store's). A
// failed read is dropped: the value stays as it was, and the load that wrote
// the catalog reports its own failure.
[[nodiscard]] database::Observation observeVaultSettingsCatalog(
    database::SerialDatabase& database, const boost::asio::any_io_executor& executor,
    std::function<void(VaultSettingsFeature::Action)> send);

}  // namespace velthor::app::vault_settings
