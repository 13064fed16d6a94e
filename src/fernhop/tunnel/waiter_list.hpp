#pragma once
// Helpers of the suspended calls of the stack, its UDP flows and their hubs:
// finding a waiter by its id, and the cancellation handler that posts a step
// onto the owning actor.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "fernhop/tunnel/socket_id.hpp"

namespace velthor::fernhop::detail {

// Removes and returns the entry with this waiter id (a record with an `id`,
// or an (id, continuation) pair); none when it was resumed already.
template <class List>
auto takeWaiter(List& list, const SocketID& waiter) -> std::optional<typename List::value_type> {
    const auto found = std::find_if(list.begin(), list.end(), [&waiter](const auto& entry) {
        if constexpr (requires { entry.id; }) {
            return entry.id == waiter;
        } else {
            return entry.first == waiter;
        }
    });
    if (found == list.end()) return std::nullopt;
    auto entry = std::move(*found);
    list.erase(found);
    return entry;
}

// A cancellation handler: it may run on any thread, so it only posts step
// onto the owner's strand, where it runs if the owner still exists.
template <class Owner>
std::function<void()> postToOwner(std::weak_ptr<Owner> weak, std::function<void(Owner&)> step) {
    return [weak = std::move(weak), step = std::move(step)] {
        const auto owner = weak.lock();
        if (!owner) return;
        boost::asio::post(owner->strand(), [weak, step] {
            if (const auto live = weak.lock()) step(*live);
        });
    };
}

}  // namespace velthor::fernhop::detail
