// Region choice: the address's own region, or one of the relay map's by ID or
// by the latency race (declared in derp_map.hpp).

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "http/client.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/relay/derp_map.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

// Settles an address on exactly one relay region. resolvingRegion returns an address that already
// carries a usable region without fetching the map; otherwise it gets the map through the caller's
// cache and either looks the ID up or, for ID -1, hands the map to selectRegion. That starts one
// probe per usable region and takes the first that answers, falling back to a random one when none
// does. The default probe is probeLatency, which gets its target from latencyCheckURL.
FernhopError invalidRegionAddress(const char* text) {
    return FernhopError(FernhopErrorCode::invalidAddress, text);
}

}  // namespace

// A region without nodes counts as unusable. A usable one may still have no probe URL, because
// latencyCheckURL also requires a host name.
bool isUsableRegion(const DERPRegion& region) {
    return std::any_of(region.nodes.begin(), region.nodes.end(), [](const DERPNode& node) { return !node.stunOnly; });
}

std::optional<URL> latencyCheckURL(const DERPRegion& region) {
    const auto node = std::find_if(region.nodes.begin(), region.nodes.end(),
                                   [](const DERPNode& candidate) { return !candidate.stunOnly && !candidate.hostName.empty(); });
    if (node == region.nodes.end()) {
        return std::nullopt;
    }
    const bool bracketed = node->hostName.find(':') != std::string::npos;
    std::string text = "https://" + (bracketed ? "[" + node->hostName + "]" : node->hostName);
    // Zero or a negative port leaves the https default in force. A port above 65535 gives no URL
    // at all; later nodes are not tried.
    if (node->derpPort > 0) {
        if (node->derpPort > 65'535) {
            return std::nullopt;
        }
        text += ":" + std::to_string(node->derpPort);
    }
    text += "/derp/latency-check";
    return URL::parse(text);
}

// The region is taken by value so that the coroutine owns it across suspension; the client is only
// referenced and must outlive the probe.
asio::awaitable<std::optional<DERPRegion>> probeLatency(DERPRegion region, const http::HTTPClient& client) {
    const auto url = latencyCheckURL(region);
    if (!url) {
        co_return std::nullopt;
    }
    http::HTTPRequest request(*url);
    request.method = "HEAD";
    request.timeout = kRelayRequestLimit;
    request.idleTimeout = kLatencyProbeTimeout;
    try {
        const auto result = co_await client.fetch(std::move(request));
        const int status = result.response.statusCode;
        // Even a refusal shows that the server was reached, so 404 counts as an answer while 503
        // does not.
        if (status >= 200 && status <= 499) {
            co_return region;
        }
    } catch (const std::exception&) {
        // Any failure (time-out, TLS, cancellation) is no answer.
    }
    co_return std::nullopt;
}

asio::awaitable<DERPRegion> selectRegion(const DERPMap& map, LatencyProbe probe) {
    std::vector<DERPRegion> usable;  // ascending ID: the map is ordered
    for (const auto& entry : map.regions) {
        if (isUsableRegion(entry.second)) {
            usable.push_back(entry.second);
        }
    }
    if (usable.empty()) {
        throw FernhopError(FernhopErrorCode::noRelay);
    }
    std::optional<DERPRegion> winner;
    {
        async::TaskGroup<std::optional<DERPRegion>> race(co_await asio::this_coro::executor);
        for (const auto& region : usable) {
            auto one = [probe, region]() { return probe(region); };
            race.spawn(std::move(one));
        }
        try {
            // Two optionals are nested here: an empty outer one ends the loop, an empty inner one
            // is a region that gave no answer and is passed over.
            while (auto finished = co_await race.next()) {
                if (*finished) {
                    winner = std::move(*finished);
                    race.cancelAll();
                    break;
                }
            }
        } catch (const async::TaskCancelled&) {
        }
        // This stands after the handler because co_await is not allowed inside a catch block. The
        // cancelled losers are awaited before the group goes out of scope.
        co_await race.waitAll();
    }
    if (winner) {
        co_return std::move(*winner);
    }
    // probeLatency turns cancellation into no answer, so without this check a cancelled caller
    // would be given a random region.
    co_await async::throwIfCancelled();
    std::random_device source;
    // Both bounds are inclusive, hence the minus one; it cannot wrap because an empty list has
    // already thrown.
    std::uniform_int_distribution<std::size_t> pick(0, usable.size() - 1);
    co_return usable[pick(source)];
}

asio::awaitable<FernhopAddress> resolvingRegion(FernhopAddress address, const URL& mapURL, DERPMapCache& cache,
                                                FernhopMode mode, RelayMapServices services, LatencyProbe probe) {
    if (address.regions.size() == 1) {
        if (!isUsableRegion(address.regions.front())) {
            throw invalidRegionAddress("exactly one usable region is required");
        }
        co_return address;
    }
    if (address.regions.size() > 1) {
        throw invalidRegionAddress("exactly one usable region is required");
    }
    if (address.regionID == 0) {
        throw invalidRegionAddress("missing region");
    }
    const auto map = co_await fetchDERPMap(mapURL, cache, mode, services);
    if (address.regionID == -1) {
        if (!probe) {
            const http::HTTPClient* client = services.http;
            probe = [client](DERPRegion region) { return probeLatency(std::move(region), *client); };
        }
        DERPRegion chosen = co_await selectRegion(map, std::move(probe));
        address.regions.assign(1, std::move(chosen));
        co_return address;
    }
    const auto found = map.regions.find(address.regionID);
    if (found == map.regions.end()) {
        throw FernhopError(FernhopErrorCode::noRelay);
    }
    address.regions.assign(1, found->second);
    co_return address;
}

}  // namespace velthor::fernhop
