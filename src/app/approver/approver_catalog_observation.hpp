#pragma once
// The live read behind the approver's `catalogItems`: every row of the
// presentation catalog's item table, observed on the database and handed to
// the feature.

#include <boost/asio/any_io_executor.hpp>

#include <functional>

#include "app/approver/approver_action.hpp"
#include "database/serial_database.hpp"

namespace velthor::app::approver {

// Reads the item rows now and after every write of their table and hands each
// list to `send` as catalogItemsChanged, posted to `executor` (the store's). A
// failed read is dropped: the rows stay as they were, and the load that wrote
// the catalog reports its own failure.
[[nodiscard]] database::Observation observeApproverCatalogItems(database::SerialDatabase& database,
                                                                   const boost::asio::any_io_executor& executor,
                                                                   std::function<void(ApproverAction)> send);
// The same with each read handed to `deliver` (tests choose where it runs).
[[nodiscard]] database::Observation observeApproverCatalogItems(database::SerialDatabase& database,
                                                                   database::SerialDatabase::Deliver deliver,
                                                                   std::function<void(ApproverAction)> send);

}  // namespace velthor::app::approver
