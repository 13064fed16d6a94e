#pragma once
// The app's side of bellhop: runs the program once per alert push and answers
// the content to post as a desktop notification.
//
// render(payload), in this order:
//  1. the push is read (contentOfPush); a payload that is not a push throws
//     BellhopPayloadError and starts nothing;
//  2. `program` is started with the payload on its standard input (closed after
//     it) and the environment given (empty: this process's);
//  3. its standard output is read to its end and the program reaped;
//  4. exit status 0 and an output that reads as a content (contentFromJSON):
//     that content; anything else (no program, another status, an unreadable
//     answer): the push's content as it arrived.
// Cancellation of the caller sends the program SIGTERM (its expiry warning),
// SIGKILL when it has not ended after `grace`, collects it and passes the
// cancellation on; the wait never blocks the caller's thread. bellhop itself
// answers within its 2.5 s budget, so nothing here keeps a clock otherwise.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "bellhop/push_content.hpp"
#include "platform/child_process.hpp"

namespace velthor::bellhop {

boost::asio::awaitable<NotificationContent> renderWithBellhop(std::filesystem::path program, std::string payloadJSON,
                                                              std::vector<std::string> environment = {},
                                                              platform::ChildGrace grace = platform::standardChildGrace());

}  // namespace velthor::bellhop
