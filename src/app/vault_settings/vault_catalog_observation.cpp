/*
 * Connects the catalog's live query to the feature: each value read becomes a CatalogChanged
 * action, sent from the given executor.
 */
#include "app/vault_settings/vault_catalog_observation.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

#include "app/catalog/presentation_catalog.hpp"

namespace velthor::app::vault_settings {

database::Observation observeVaultSettingsCatalog(database::SerialDatabase& database,
                                                     const boost::asio::any_io_executor& executor,
                                                     std::function<void(VaultSettingsFeature::Action)> send) {
    // Holds its own copy of the executor, since results may arrive after this function has
    // returned. post queues the result and never runs it inside the call.
    auto deliver = [executor](std::function<void()> result) { boost::asio::post(executor, std::move(result)); };
    auto onValue = [send = std::move(send)](catalog::CatalogQuery::Value value) {
        send(VaultSettingsFeature::Actions::CatalogChanged{std::move(value)});
    };
    return catalog::observeCatalogQuery(database, std::move(onValue), [](std::exception_ptr) {}, std::move(deliver));
}

}  // namespace velthor::app::vault_settings
