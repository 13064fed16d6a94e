/*
 * Turns the catalog's observed item rows into approver actions: each list that arrives is wrapped
 * in a CatalogItemsChanged and passed to `send`. The executor overload only builds a deliverer
 * that posts, then calls the other one, so both share one path.
 */
#include "app/approver/approver_catalog_observation.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#include "app/catalog/presentation_catalog.hpp"

namespace velthor::app::approver {

database::Observation observeApproverCatalogItems(database::SerialDatabase& database,
                                                     const boost::asio::any_io_executor& executor,
                                                     std::function<void(ApproverAction)> send) {
    // The deliverer holds its own copy of the executor, so it doesn't depend on the caller's
    // reference after this returns.
    return observeApproverCatalogItems(
        database,
        [executor](std::function<void()> result) { boost::asio::post(executor, std::move(result)); },
        std::move(send));
}

database::Observation observeApproverCatalogItems(database::SerialDatabase& database,
                                                     database::SerialDatabase::Deliver deliver,
                                                     std::function<void(ApproverAction)> send) {
    auto onValue = [send = std::move(send)](std::vector<catalog::CatalogItem> items) {
        send(approver_action::CatalogItemsChanged{std::move(items)});
    };
    return catalog::observeCatalogItems(database, std::move(onValue), [](std::exception_ptr) {}, std::move(deliver));
}

}  // namespace velthor::app::approver
