#pragma once
// The relay map (the DERP regions a node may use), its cache, and the choice of
// the one region a node's address names.
//
//   auto map = co_await fetchDERPMap(mapURL, *MemoryDERPMapCache::shared(), FernhopMode::client, services);
//   auto resolved = co_await resolvingRegion(address, mapURL, cache, FernhopMode::server, services);
//
// Fetch (fetchDERPMap): a cached map younger than 3,600 s is returned with no
// request (a storedAt in the future counts as fresh; exactly 3,600 s does not).
// Otherwise one GET of the map URL (failing once idle for 10 s) with "Fernhop-Mode: server" or
// "client" and, when the entry has a non-empty ETag, "If-None-Match" with it:
// 304 with a cached map refreshes storedAt and returns the cached map; 200 with a
// body of at most 4 MiB that decodes to a map with at least one region is
// stored (body, ETag or "", now) and returned. Every other outcome (another
// status, a 304 without a cached map, a body over 4 MiB, no regions: noRelay; a
// body that does not decode: the decoder's error; the HTTP failure itself,
// time-out included) returns the cached map whatever its age when there is one,
// else fails with that error. A cancellation of the calling task always fails
// with TaskCancelled. A cached entry whose data no longer decodes counts as no
// cached map, but its ETag is still sent. A failing store is ignored.
//
// The URL of the deployment's map service is a setting of the bundle
// (Info.json, key kInfoRelayMapURLKey), never a constant here.
//
// Region choice (resolvingRegion): an address with exactly one region keeps it
// when it has a node that is not STUN-only, else fails with invalidAddress
// "exactly one usable region is required", as does an address with two or more.
// Without regions: regionID 0 fails with "missing region" before any fetch;
// otherwise the map is fetched and regionID -1 picks a region by the latency
// race (selectRegion), any other ID takes that region of the map as it is
// (noRelay when the map has none). regionID is kept.
//
// Latency race (selectRegion): one HEAD probe per usable region, in ascending
// ID order, all at once; the first region whose probe answers wins and the
// others are cancelled; when none answers, a usable region at random (noRelay
// when there is none; TaskCancelled when the caller was cancelled).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "http/url.hpp"
#include "fernhop/address/derp.hpp"
#include "fernhop/address/fernhop_address.hpp"
#include "platform/async/clock.hpp"

namespace velthor::platform {
class InfoDictionary;
}
namespace velthor::http {
class HTTPClient;
}

namespace velthor::fernhop {

using http::URL;

inline constexpr std::string_view kInfoRelayMapURLKey = "FernhopRelayMapURL";
// The bundle's map URL; none when the key is missing, not a string or no URL.
std::optional<URL> relayMapURL(const platform::InfoDictionary& info);

struct DERPMap {
    std::map<std::int64_t, DERPRegion> regions;

    // The JSON form: {"Regions": {"<id>": region, ...}, ...}. Errors: the JSON
    // library's (missing "Regions", bad region, not JSON); FernhopError
    // invalidAddress "invalid DERP map region ID" for a member name that is no
    // base-10 integer ("+" or "-" allowed, nothing else), below 1, or not the
    // region's own RegionID.
    static DERPMap decode(std::string_view json);
};

struct DERPMapCacheEntry {
    base::Bytes data;
    std::string etag;
    platform::async::Clock::TimePoint storedAt;
};

// A relay-map cache keyed by the map URL's text.
class DERPMapCache {
public:
    virtual ~DERPMapCache() = default;
    virtual boost::asio::awaitable<std::optional<DERPMapCacheEntry>> entry(const URL& url) = 0;
    // May fail; the fetch ignores a failure.
    virtual boost::asio::awaitable<void> store(DERPMapCacheEntry entry, const URL& url) = 0;
};

class MemoryDERPMapCache final : public DERPMapCache {
public:
    // One per process, made on first use.
    static std::shared_ptr<MemoryDERPMapCache> shared();

    boost::asio::awaitable<std::optional<DERPMapCacheEntry>> entry(const URL& url) override;
    boost::asio::awaitable<void> store(DERPMapCacheEntry entry, const URL& url) override;

private:
    std::mutex mutex_;
    std::map<std::string, DERPMapCacheEntry> entries_;
};

enum class FernhopMode { server, client };

// What the fetch and the probes use: the HTTP client and the wall clock that
// dates cache entries.
struct RelayMapServices {
    const http::HTTPClient* http = nullptr;
    platform::async::Clock* wallClock = nullptr;
};

inline constexpr std::size_t kMaxDERPMapBytes = 4 * 1024 * 1024;
inline constexpr auto kDERPMapFreshness = std::chrono::seconds(3600);
// The map request's and the latency probe's time-outs are idle limits: the
// request fails once it has received nothing for that long (counted from its
// start and from each part of the response), so a map that keeps arriving is
// read in whole however long it takes. The whole exchange is only bounded by
// kRelayRequestLimit, the platform's own limit of a request's resource.
inline constexpr auto kDERPMapTimeout = std::chrono::seconds(10);
inline constexpr auto kLatencyProbeTimeout = std::chrono::seconds(3);
inline constexpr auto kRelayRequestLimit = std::chrono::hours(24 * 7);

boost::asio::awaitable<DERPMap> fetchDERPMap(const URL& mapURL, DERPMapCache& cache, FernhopMode mode,
                                             RelayMapServices services);

// A region with at least one node that is not STUN-only.
bool isUsableRegion(const DERPRegion& region);

// The HEAD probe of "https://<host>[:derpPort]/derp/latency-check" on the first
// relay node with a host name; the region when an HTTP status from 200 to 499
// answers, the request never idle for 3 s, else none (never fails).
boost::asio::awaitable<std::optional<DERPRegion>> probeLatency(DERPRegion region,
                                                               const http::HTTPClient& http);
// The probe URL of a region, none when no node qualifies.
std::optional<URL> latencyCheckURL(const DERPRegion& region);

using LatencyProbe = std::function<boost::asio::awaitable<std::optional<DERPRegion>>(DERPRegion)>;
// The race; `probe` is probeLatency in the program.
boost::asio::awaitable<DERPRegion> selectRegion(const DERPMap& map, LatencyProbe probe);

// A copy of the address holding exactly one region. `probe` defaults to
// probeLatency over services.http.
boost::asio::awaitable<FernhopAddress> resolvingRegion(FernhopAddress address, const URL& mapURL,
                                                       DERPMapCache& cache, FernhopMode mode,
                                                       RelayMapServices services, LatencyProbe probe = {});

}  // namespace velthor::fernhop
