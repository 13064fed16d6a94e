#pragma once
// The approver stand-in's "wait" and "pushes" commands (approver_push.cpp): the push inbox
// and the push's JSON, in a unit apart from the other commands.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "app/clients/realm_app_client.hpp"
#include "app/process/core_events.hpp"
#include "platform/async/clock.hpp"

namespace velthor::testing::approver {

// How long "wait" gives the core to register the inbox's token at the broker.
inline constexpr std::chrono::seconds pushRegistrationLimit{60};

// Registers the inbox `token` with the core and returns once the core's push
// registration is "registered". The core takes the token at once but uploads
// the subscription to the broker in the background, and the broker pushes a
// published request only to the tokens it holds at that moment: announcing the
// inbox before then lets a request published meanwhile go to no one, and its
// requester waits until the request expires.
//
//  1. subscribe to the core's events (before the token goes out, so that no
//     status change is missed);
//  2. registerPush with the token;
//  3. read the push status; "registered": done; anything else: wait for the
//     next event and read it again.
// Fails with DeadlineExceeded when `limit` passes first (on `clock`), with
// RealmRequestError(unavailable) when the core closes the events connection;
// the failures of the core's requests pass unchanged. A "registered" status
// left from an earlier token would end the wait early: the stand-in's token
// names its inbox socket, the same for every wait of a device.
boost::asio::awaitable<void> registerInbox(app::clients::RealmAppIO io, base::Bytes token,
                                           app::process::CoreEventsConnect events,
                                           platform::async::Clock& clock, platform::async::Clock::Duration limit);

// Opens the push inbox, registers its token (registerInbox), says so on
// standard error ("waiting for a push at <socket>"), waits for one push,
// prints it and hands its request to the core; prints the receipt. 0 once
// received, 1 when the inbox closed without a push.
boost::asio::awaitable<int> waitForPush(const app::clients::RealmAppIO& io);

// One line for a push: the request id it announces and whether it carries the
// request's packet, with its size; never the packet itself.
std::string pushSummary(std::string_view push);

// The "pushes" command, the app's push handling for a whole session: opens and
// registers the inbox as waitForPush does and keeps it open; hands each push's
// request to the core, in arrival order, and prints one line per push, its
// summary (pushSummary) and the receipt (a push the core does not take is
// reported, with its summary, on standard error, and the next one is taken). SIGINT or SIGTERM closes the inbox; the pushes it already
// acknowledged are still handed over, then 0.
boost::asio::awaitable<int> takePushes(const app::clients::RealmAppIO& io);

}  // namespace velthor::testing::approver
