/*
 * Decodes the relay map and fetches it over HTTP, with a cache between the caller and the network.
 * fetchDERPMap reads the cache entry, decodes it and returns the map while it is fresh; otherwise
 * it hands the entry and the decoded map to requestMap, which sends the GET, checks the answer and
 * stores it. Errors that requestMap returns and errors that it throws end in the same
 * FetchOutcome, so the choice between cached map and failure is made in one place. The cache holds
 * the raw body, so each fetch decodes it again.
 */
#include "fernhop/relay/derp_map.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "http/client.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/bundle.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

std::optional<URL> relayMapURL(const platform::InfoDictionary& info) {
    const auto text = info.string(kInfoRelayMapURLKey);
    return text ? URL::parse(*text) : std::nullopt;
}

namespace {

// A base-10 member name: an optional sign, then digits only, in range.
std::optional<std::int64_t> regionKey(std::string_view name) {
    std::string_view digits = name;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The emptiness test is needed for a bare "+" or "-", since all_of is true for an empty range.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with the sign so that the lowest value stays in range.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    // from_chars accepts a leading minus but no plus, which is why a plus was dropped above: "+7"
    // is parsed as "7". Too many digits give an error, not a wrapped value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

FernhopError invalidAddress(const char* text) {
    return FernhopError(FernhopErrorCode::invalidAddress, text);
}

}  // namespace

DERPMap DERPMap::decode(std::string_view json) {
    const auto document = nlohmann::json::parse(json);
    const auto regions = document.at("Regions").get<std::map<std::string, DERPRegion>>();
    DERPMap map;
    for (const auto& [name, region] : regions) {
        const auto key = regionKey(name);
        if (!key || *key < 1 || *key != region.regionID) {
            throw invalidAddress("invalid DERP map region ID");
        }
        // Different spellings of one ID meet here and the last one stays. Names come in string
        // order, so of "+1", "01" and "1" the region under "1" is kept.
        map.regions[*key] = region;
    }
    return map;
}

std::shared_ptr<MemoryDERPMapCache> MemoryDERPMapCache::shared() {
    static const auto cache = std::make_shared<MemoryDERPMapCache>();
    return cache;
}

asio::awaitable<std::optional<DERPMapCacheEntry>> MemoryDERPMapCache::entry(const URL& url) {
    // Nothing suspends while the lock is held, and the entry is copied out, so a later store()
    // does not change what the caller got.
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(url.text());
    co_return found == entries_.end() ? std::nullopt : std::optional(found->second);
}

asio::awaitable<void> MemoryDERPMapCache::store(DERPMapCacheEntry entry, const URL& url) {
    std::lock_guard guard(mutex_);
    entries_[url.text()] = std::move(entry);
    co_return;
}

namespace {

// Only the decoder's two kinds of error become an empty result; others, such as a failed
// allocation, pass through.
std::optional<DERPMap> decodedOrNone(const base::Bytes& data) {
    try {
        return DERPMap::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const FernhopError&) {
        return std::nullopt;
    }
}

asio::awaitable<void> storeIgnoringFailure(DERPMapCache& cache, DERPMapCacheEntry entry, const URL& url) {
    // A cache that cannot keep the map costs a request next time, nothing more.
    co_await platform::failureOf(cache.store(std::move(entry), url));
}

// The outcome of the request steps: a map, or the error that the fallback
// to the cached map decides on.
struct FetchOutcome {
    std::optional<DERPMap> map;
    // Null when map is set. fetchDERPMap also puts here what requestMap throws.
    std::exception_ptr failure;
};

asio::awaitable<FetchOutcome> requestMap(const URL& mapURL, DERPMapCache& cache, FernhopMode mode,
                                         RelayMapServices services, const std::optional<DERPMapCacheEntry>& entry,
                                         const std::optional<DERPMap>& cached) {
    http::HTTPRequest request(mapURL);
    request.method = "GET";
    request.timeout = kRelayRequestLimit;
    request.idleTimeout = kDERPMapTimeout;
    request.headers.push_back({"Fernhop-Mode", mode == FernhopMode::server ? "server" : "client"});
    if (entry && !entry->etag.empty()) {
        request.headers.push_back({"If-None-Match", entry->etag});
    }
    std::optional<http::HTTPResult> answered;
    try {
        answered = co_await services.http->fetch(std::move(request));
    } catch (const http::HTTPError& error) {
        // The client stops reading at its own size cap: a body over the limit.
        if (error.code() != http::HTTPErrorCode::dataLengthExceedsMaximum) throw;
    }
    // Comes before the answer is used, so that a cancelled task does not go on to store it.
    co_await async::throwIfCancelled();
    if (!answered) {
        co_return FetchOutcome{std::nullopt, std::make_exception_ptr(FernhopError(FernhopErrorCode::noRelay))};
    }
    const http::HTTPResult& result = *answered;
    const int status = result.response.statusCode;
    // Without a decoded map a 304 falls through to the status test below. With one, the entry gets
    // a new date: stored at 0 s and confirmed at 4,000 s, it is fresh again until 7,600 s.
    if (status == 304 && entry && cached) {
        // Named first: GCC 12 destroys a braced temporary inside co_await twice.
        DERPMapCacheEntry refreshed{entry->data, entry->etag, services.wallClock->now()};
        co_await storeIgnoringFailure(cache, std::move(refreshed), mapURL);
        co_return FetchOutcome{cached, nullptr};
    }
    if (status != 200 || result.body.size() > kMaxDERPMapBytes) {
        co_return FetchOutcome{std::nullopt, std::make_exception_ptr(FernhopError(FernhopErrorCode::noRelay))};
    }
    // Decoding comes before storing, so a body that throws here or has no regions leaves the
    // earlier cache entry in place.
    auto map = DERPMap::decode(std::string_view(reinterpret_cast<const char*>(result.body.data()), result.body.size()));
    if (map.regions.empty()) {
        co_return FetchOutcome{std::nullopt, std::make_exception_ptr(FernhopError(FernhopErrorCode::noRelay))};
    }
    // An absent ETag is kept as "", for which the next request sends no If-None-Match.
    DERPMapCacheEntry stored{result.body, result.response.header("ETag").value_or(""), services.wallClock->now()};
    co_await storeIgnoringFailure(cache, std::move(stored), mapURL);
    co_return FetchOutcome{std::move(map), nullptr};
}

}  // namespace

asio::awaitable<DERPMap> fetchDERPMap(const URL& mapURL, DERPMapCache& cache, FernhopMode mode,
                                      RelayMapServices services) {
    const auto entry = co_await cache.entry(mapURL);
    std::optional<DERPMap> cached = entry ? decodedOrNone(entry->data) : std::nullopt;
    if (cached && services.wallClock->now() - entry->storedAt < kDERPMapFreshness) {
        co_return std::move(*cached);
    }
    FetchOutcome outcome;
    try {
        outcome = co_await requestMap(mapURL, cache, mode, services, entry, cached);
    } catch (...) {
        // co_await is not allowed inside a handler, so the error is kept and judged after it.
        outcome.failure = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(outcome.failure);
    if (outcome.map) {
        co_return std::move(*outcome.map);
    }
    // Reached only after a failure: a cancellation must win over the cached map.
    co_await async::throwIfCancelled();
    if (cached) {
        co_return std::move(*cached);
    }
    // Not null here: each path that leaves map empty has set an error, which rethrow_exception
    // requires.
    std::rethrow_exception(outcome.failure);
}

}  // namespace velthor::fernhop
