#pragma once
// Name lookup for the HTTP client, behind an interface so that tests can put a
// resolver of their own (one that never answers, say) under the client.
//
//   auto resolver = systemNameResolver();
//   resolver->lookup("example.com", 443, false, [](auto error, auto endpoints) { ... });
//
// Contract of `lookup`:
// - It returns at once; the answer comes through `done`, called at most once, from
//   any thread, also before `lookup` returns. A lookup may also never answer.
// - The system resolver answers an IP literal ("127.0.0.1", "::1") with its one
//   endpoint at once, on the calling thread; a name is looked up on a thread of
//   its own.
// - `done` owns everything it needs (it is a copyable function holding shared
//   state): the caller may have given up on the lookup, and freed everything else,
//   long before the answer comes.
// - There is no way to stop a lookup. A caller with a deadline abandons it: it stops
//   waiting and lets a late `done` find nobody waiting.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velthor::http {

class NameResolver {
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Completion = std::function<void(boost::system::error_code, Endpoints)>;

    NameResolver() = default;
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;
    virtual ~NameResolver() = default;

    // `numericHost`: the host is an IP literal and must not go to a name server.
    virtual void lookup(std::string host, std::uint16_t port, bool numericHost, Completion done) = 0;
};

// One lookup awaited: the resolver's error (host_not_found for an empty answer)
// and the endpoints in the resolver's order. The waiting task's cancellation
// ends the wait at once with TaskCancelled; the lookup itself is abandoned and
// its late answer goes nowhere. For callers without a deadline of their own
// (the relay stream, the UDP channel's host lookup); the HTTP client watches its
// lookups through its connection instead.
struct NameLookupResult {
    boost::system::error_code error;
    NameResolver::Endpoints endpoints;
};
boost::asio::awaitable<NameLookupResult> resolveName(NameResolver& resolver, std::string host, std::uint16_t port,
                                                     bool numericHost);

// getaddrinfo, one detached thread per lookup: a name server that never answers
// holds only that thread, never the caller nor other lookups.
std::shared_ptr<NameResolver> systemNameResolver();

}  // namespace velthor::http
