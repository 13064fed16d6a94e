// A full vault sync of 10,000 items in pages of 500 from the 1Password server
// stand-in over loopback TLS into the in-memory replica storage: the reader
// signs in once before timing; each iteration syncs into a fresh storage, so
// every page is fetched, decrypted (overview and details of each item) and
// applied. Reports items per second.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

#include "core/vault/in_memory_replica_storage.hpp"
#include "core/vault/onepassword_reader.hpp"
#include "core/vault/testing/loopback_client.hpp"
#include "fakes/vault/fake_vault.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace {

namespace async = velthor::platform::async;
namespace op = velthor::core::vault;
using velthor::testing::FakeVault;

constexpr int kItems = 10000;
constexpr std::size_t kPageSize = 500;

FakeVault::Options benchOptions() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    options.pageSize = kPageSize;
    velthor::testing::FakeVaultEntry entry{op::testing::vaultID('a'), "Bench", {{.acl = 0x20, .keyset = 0}}};
    for (int n = 0; n < kItems; ++n) {
        std::string id = std::to_string(n);
        velthor::testing::FakeVaultItem item;
        item.uuid = std::string(26 - id.size(), 'b') + id;
        item.overviewJSON = R"({"title":"Item )" + id + R"(","url":"https://example.com/)" + id + R"("})";
        item.detailsJSON = R"({"fields":[{"id":"username","value":"user)" + id +
                           R"("},{"id":"password","value":"correct horse battery staple )" + id + R"("}]})";
        item.updatedAt = "2024-06-01T12:00:00Z";
        entry.items.push_back(std::move(item));
    }
    options.vaults.push_back(std::move(entry));
    return options;
}

template <class T>
T finish(boost::asio::io_context& context, async::Task<T>& task) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!task.isFinished()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("the sync did not finish");
        }
        context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    return task.takeResult();
}

void BM_FullSync10000Items(benchmark::State& state) {
    FakeVault vault(benchOptions());
    boost::asio::io_context context;
    async::ContinuousClock clock;
    auto client = std::make_shared<velthor::http::HTTPClient>(
        clock, velthor::http::TestTrustAnchors{vault.certificateAuthorityPEM()},
        op::testing::loopbackOptions(vault.port()));
    const std::string token = vault.token();
    auto load = [token]() -> boost::asio::awaitable<velthor::base::SecretBytes> {
        co_return velthor::base::SecretBytes(std::string_view(token));
    };
    auto reader = op::OnePasswordReader::create(
        context.get_executor(),
        {.loadToken = load, .srp = op::testing::bridgeSRP, .transport = op::httpTransport(client)});

    // Sign in once, outside the timing.
    auto signIn = [reader]() -> boost::asio::awaitable<void> {
        op::OnePasswordReader::SessionOperation nothing = [](std::shared_ptr<op::NativeSession>) {
            return []() -> boost::asio::awaitable<void> { co_return; }();
        };
        co_await reader->withSession(std::move(nothing));
    };
    auto first = async::spawn(context.get_executor(), std::move(signIn));
    finish(context, first);

    for (auto _ : state) {
        auto storage = std::make_shared<op::InMemoryReplicaStorage>([] { return std::int64_t{1'700'000'000}; });
        auto sync = [reader, storage]() -> boost::asio::awaitable<void> { co_await reader->refresh(storage); };
        auto task = async::spawn(context.get_executor(), std::move(sync));
        finish(context, task);
        if (storage->itemCount() != kItems) {
            state.SkipWithError("the storage does not hold every item");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_FullSync10000Items)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(5))->UseRealTime();

}  // namespace
