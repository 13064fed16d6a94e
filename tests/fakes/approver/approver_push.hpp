#pragma once
// The approver stand-in's "wait" and "pushes" commands (approver_push.cpp): the push inbox
// and the push's JSON, in a unit apart from the other commands.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <ostream>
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
// prints it and hands its request to the core (takePush). 0 once the core took
// it, 1 when it did not or when the inbox closed without a push.
boost::asio::awaitable<int> waitForPush(const app::clients::RealmAppIO& io);

// One line for a push: the request id it announces and whether it carries the
// request's packet, with its size; never the packet itself.
std::string pushSummary(std::string_view push);

// Hands the request a push announces to the core (receive with its packet and
// id, or receiveByID for an id-only push) and answers the receipt's text
// ("presented <request JSON>", "finalized", "unavailable"). When the core does
// not take it: one line on `errors`, "velthor-approver: the core did not take
// the request of the <summary>: <why>", and nothing. <why> is the core's error
// reply by domain and code ("the core answered with the error MacCoreIPCError
// code 0": the core failed to store it, its disk full or its store read-only,
// among others), else the failure's type and case; never a text. A
// cancellation of the caller passes.
boost::asio::awaitable<std::optional<std::string>> takePush(const app::clients::RealmAppIO& io,
                                                            const std::string& push, std::ostream& errors);

// The "pushes" command, the app's push handling for a whole session: opens and
// registers the inbox as waitForPush does and keeps it open; hands each push's
// request to the core, in arrival order, with takePush, and prints one line
// per push taken, its summary (pushSummary) and the receipt ("<summary>:
// <receipt>"); a push the core does not take has takePush's line on standard
// error, and the next one is taken. SIGINT or SIGTERM closes the inbox; the pushes it already
// acknowledged are still handed over, then 0.
boost::asio::awaitable<int> takePushes(const app::clients::RealmAppIO& io);

}  // namespace velthor::testing::approver
