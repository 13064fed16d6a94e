// Automatic suggestions over a large catalog: what the approver computes for a
// pending request's unresolved reference, and again on every keystroke of the
// reference search (goal: under 10 ms for 10,000 candidates).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/approver/reference_matching.hpp"

namespace {

using velthor::app::approver::ReferenceCandidate;
using velthor::app::approver::ReferenceItemGroup;
using velthor::app::approver::RequestedReference;

std::vector<ReferenceCandidate> catalog(int count) {
    const char* words[] = {"Production", "Staging", "Database", "API Key", "Deploy", "Billing", "Caf\u00E9",
                           "Server",     "Token",   "Backup",   "Mail",    "GitHub", "AWS",     "Stripe"};
    std::vector<ReferenceCandidate> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string title = std::string(words[i % 14]) + " " + words[(i / 14) % 14] + " " + std::to_string(i);
        out.push_back(ReferenceCandidate{.vaultID = "vault" + std::to_string(i % 40),
                                         .vaultName = std::string(words[(i / 7) % 14]) + " vault",
                                         .itemID = "item" + std::to_string(i),
                                         .itemTitle = title,
                                         .fields = std::nullopt,
                                         .tags = std::nullopt,
                                         .templateID = "001"});
    }
    return out;
}

const ReferenceItemGroup group{.id = "Production/Database%20Password",
                               .references = {RequestedReference{"op://Production/Database%20Password/password",
                                                                 velthor::schema::RealmPermission::read}},
                               .source = std::nullopt};

void automaticSuggestions(benchmark::State& state) {
    const auto candidates = catalog(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(group.automaticSuggestions(candidates, "Rotate the production database password /srv/app"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(automaticSuggestions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void typedQuery(benchmark::State& state) {
    const auto candidates = catalog(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(group.suggestions(candidates, "Rotate the production database password", "prod data"));
    }
}
BENCHMARK(typedQuery)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
