#pragma once
// The approver stand-in's "wait" command (approver_push.cpp): the push inbox
// and the push's JSON, in a unit apart from the other commands.

#include <boost/asio/awaitable.hpp>

#include "VelthorApp/clients/realm_app_client.hpp"

namespace velthor::testing::approver {

// Opens the push inbox, registers its token with the core, waits for one push,
// prints it and hands its request to the core; prints the receipt. 0 once
// received, 1 when the inbox closed without a push.
boost::asio::awaitable<int> waitForPush(const app::RealmAppIO& io);

}  // namespace velthor::testing::approver
