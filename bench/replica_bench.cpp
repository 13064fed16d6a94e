// The encrypted stores on disk: a vault replica of 10,000 items written in
// pages of 500; lookups by name and by id over it (each call timed, p50 and
// p99 reported); the SSH key listing over 10,000 items of which 20 are SSH
// keys; and opening each store (keying, the engine's key derivation, the
// migration check) up to its first read.

#include <benchmark/benchmark.h>

#include "smoke.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/store/realm_request_store.hpp"
#include "core/store/vault_replica.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/secret_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace op = velthor::core::vault;
using velthor::core::store::VaultReplica;
using velthor::schema::RealmScope;
using velthor::schema::VaultSummary;

constexpr int kItems = 10'000;
constexpr std::size_t kPageSize = 500;
constexpr int kSSHKeys = 20;

// Removed when the program ends.
const struct BenchDirectory {
    fs::path path = fs::temp_directory_path() / ("velthor-replica-bench-" + std::to_string(::getpid()));
    BenchDirectory() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~BenchDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
} benchDirectory;

velthor::base::SecretBytes benchKey() {
    velthor::base::SecretBytes key(32);
    std::fill(key.begin(), key.end(), std::uint8_t{0x5a});
    return key;
}

std::string itemID(int n) {
    const std::string digits = std::to_string(n);
    return std::string(26 - digits.size(), 'b') + digits;
}

const VaultSummary& benchVault() {
    static const VaultSummary vault{std::string(26, 'v'), "Engineering", std::string(26, 'a')};
    return vault;
}

op::ReplicaItem benchItem(int n) {
    op::ReplicaItem item;
    item.id = itemID(n);
    const std::string number = std::to_string(n);
    item.names = {"Item " + number, "alias-" + number};
    item.createdAt = "2024-06-01T12:00:00Z";
    item.updatedAt = "2024-06-02T12:00:00Z";
    item.version = 3;
    item.overview = op::NativeValue(op::NativeValue::Object{{"title", "Item " + number},
                                                            {"url", "https://example.com/" + number}});
    if (n % (kItems / kSSHKeys) == 0) {
        item.templateID = "114";
        item.details = op::readNativeValue(
            R"({"fields":[{"t":"sshKey","a":{"sshKeyAttributes":{"privateKey":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA)" +
            number + R"(\n-----END OPENSSH PRIVATE KEY-----\n","publicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA)" +
            number + R"("}}}]})");
    } else {
        item.templateID = "001";
        item.details = op::NativeValue(op::NativeValue::Object{
            {"fields", op::NativeValue::Array{
                           op::NativeValue(op::NativeValue::Object{{"id", "username"}, {"value", "user" + number}}),
                           op::NativeValue(op::NativeValue::Object{
                               {"id", "password"}, {"value", "correct horse battery staple " + number}}),
                       }}});
    }
    return item;
}

std::vector<op::VaultDelta> benchPages() {
    std::vector<op::VaultDelta> pages;
    for (int first = 0; first < kItems; first += static_cast<int>(kPageSize)) {
        op::VaultDelta page;
        page.contentVersion = first / static_cast<int>(kPageSize) + 1;
        page.batchComplete = first + static_cast<int>(kPageSize) >= kItems;
        for (int n = first; n < first + static_cast<int>(kPageSize); ++n) {
            page.items.push_back(benchItem(n));
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

void applyAll(VaultReplica& replica, const std::vector<op::VaultDelta>& pages) {
    std::int64_t from = 0;
    for (const op::VaultDelta& page : pages) {
        replica.applyPage(page, benchVault(), from, {});
        from = page.contentVersion;
    }
}

// One replica of 10,000 items, written once and shared by the read benchmarks.
std::shared_ptr<VaultReplica> filledReplica() {
    static const std::shared_ptr<VaultReplica> replica = [] {
        auto opened = VaultReplica::openFile(benchDirectory.path / "filled.sqlite", benchKey());
        applyAll(*opened, benchPages());
        return opened;
    }();
    return replica;
}

void BM_ApplyTenThousandItemsInPagesOf500(benchmark::State& state) {
    const std::vector<op::VaultDelta> pages = benchPages();
    auto replica = VaultReplica::openFile(benchDirectory.path / "apply.sqlite", benchKey());
    for (auto _ : state) {
        state.PauseTiming();
        replica->storeVaultList({}, {});  // empties the replica
        state.ResumeTiming();
        applyAll(*replica, pages);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ApplyTenThousandItemsInPagesOf500)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(5));

// Runs `call` once per iteration, timing each call; reports p50 and p99.
template <class Call>
void timeEachCall(benchmark::State& state, Call call) {
    std::vector<double> micros;
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call(n++);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Items spread over the whole replica, looked up in turn.
int spread(int n) { return static_cast<int>((static_cast<long long>(n) * 7919) % kItems); }

void BM_ResolveByName(benchmark::State& state) {
    auto replica = filledReplica();
    velthor::platform::async::TestLoop loop;
    timeEachCall(state, [&](int n) {
        const RealmScope scope{"engineering", "item " + std::to_string(spread(n)), "password"};
        benchmark::DoNotOptimize(loop.run(replica->resolve(scope)));
    });
}
BENCHMARK(BM_ResolveByName)->Unit(benchmark::kMicrosecond);

void BM_ResolveById(benchmark::State& state) {
    auto replica = filledReplica();
    velthor::platform::async::TestLoop loop;
    timeEachCall(state, [&](int n) {
        const RealmScope scope{benchVault().id, itemID(spread(n)), "password"};
        benchmark::DoNotOptimize(loop.run(replica->resolve(scope)));
    });
}
BENCHMARK(BM_ResolveById)->Unit(benchmark::kMicrosecond);

void BM_ReadItemByName(benchmark::State& state) {
    auto replica = filledReplica();
    velthor::platform::async::TestLoop loop;
    timeEachCall(state, [&](int n) {
        benchmark::DoNotOptimize(loop.run(replica->readItem("Engineering", "alias-" + std::to_string(spread(n)))));
    });
}
BENCHMARK(BM_ReadItemByName)->Unit(benchmark::kMicrosecond);

void BM_ReadItemById(benchmark::State& state) {
    auto replica = filledReplica();
    velthor::platform::async::TestLoop loop;
    timeEachCall(state, [&](int n) {
        benchmark::DoNotOptimize(loop.run(replica->readItem(benchVault().id, itemID(spread(n)))));
    });
}
BENCHMARK(BM_ReadItemById)->Unit(benchmark::kMicrosecond);

void BM_SSHKeysOfTenThousandItems(benchmark::State& state) {
    auto replica = filledReplica();
    velthor::platform::async::TestLoop loop;
    for (auto _ : state) {
        const auto keys = loop.run(replica->sshKeys());
        if (keys.size() != kSSHKeys) {
            state.SkipWithError("wrong number of SSH keys");
        }
    }
}
BENCHMARK(BM_SSHKeysOfTenThousandItems)->Unit(benchmark::kMillisecond);

// Open (storage key read, derivation, file, pool, migration check, legacy
// check) and the first read, which keys a reader connection too.
void BM_OpenReplicaAndFirstRead(benchmark::State& state) {
    velthor::platform::InMemorySecretStore keychain;
    const fs::path support = benchDirectory.path / "support";
    const std::vector<std::uint8_t> token(64, 0x42);
    velthor::platform::async::TestLoop loop;
    VaultReplica::open(support, keychain, "realm", "device", token);  // creates the file
    for (auto _ : state) {
        auto replica = VaultReplica::open(support, keychain, "realm", "device", token);
        benchmark::DoNotOptimize(loop.run(replica->checkpoint(benchVault().id)));
    }
}
BENCHMARK(BM_OpenReplicaAndFirstRead)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(5));

void BM_OpenRequestStoreAndFirstRead(benchmark::State& state) {
    velthor::platform::InMemorySecretStore keychain;
    const fs::path directory = benchDirectory.path / "realms" / "bench" / "requests";
    velthor::platform::async::TestLoop loop;
    velthor::core::store::RealmRequestStore::open(directory, keychain);  // creates the file
    for (auto _ : state) {
        auto store = velthor::core::store::RealmRequestStore::open(directory, keychain);
        benchmark::DoNotOptimize(loop.run(store->storedRequest(velthor::database::Bytes(32, 0x01))));
    }
}
BENCHMARK(BM_OpenRequestStoreAndFirstRead)->Unit(benchmark::kMillisecond)->Iterations(velthor_bench::iterations(5));

}  // namespace
