// Costs of the realm token operations: minting a credential, appending and
// sealing a message block, parsing and verifying a message. The same three
// operations of the wasm reference build are measured by
// tests/interop/biscuit/biscuit_bench.mjs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "biscuit/token.hpp"

namespace {

using velthor::biscuit::Bytes;
using velthor::biscuit::Fact;
using velthor::biscuit::Term;
using velthor::crypto::P256PrivateKey;

std::vector<Fact> credentialFacts() {
    return {
        Fact{"protocol_version", {Term::integer(3)}},
        Fact{"token_type", {Term::text("realm_credential")}},
        Fact{"realm", {Term::text("mQ8ZbGx3RZ5tE2bPu8n2kq8yNn2UwRk1xvX2p4m9s7Lz")}},
        Fact{"device_key", {Term::bytes(Bytes(33, 0x02))}},
        Fact{"issued_at", {Term::integer(1700000000)}},
        Fact{"role", {Term::text("requester")}},
        Fact{"role", {Term::text("approver")}},
        Fact{"right", {Term::text("read"), Term::text("Private"), Term::text("*"), Term::text("*")}},
    };
}

std::vector<Fact> messageFacts() {
    return {
        Fact{"token_type", {Term::text("approval_request")}},
        Fact{"realm", {Term::text("mQ8ZbGx3RZ5tE2bPu8n2kq8yNn2UwRk1xvX2p4m9s7Lz")}},
        Fact{"origin", {Term::text("https://relay.example.org")}},
        Fact{"request_id", {Term::bytes(Bytes(32, 0x5a))}},
        Fact{"issued_at", {Term::integer(1700000000)}},
        Fact{"expires_at", {Term::integer(1700000300)}},
        Fact{"operation", {Term::text("access")}},
        Fact{"access", {Term::text("read"), Term::text("Private"), Term::text("GitHub")}},
        Fact{"client_name", {Term::text("deploy-agent")}},
        Fact{"description", {Term::text("Read the GitHub token for the release job")}},
        Fact{"reply_key", {Term::bytes(Bytes(65, 0x04))}},
        Fact{"reply_address", {Term::text("relay:reply/8c1f")}},
    };
}

struct Keys {
    P256PrivateKey root = P256PrivateKey::generate();
    P256PrivateKey device = P256PrivateKey::generate();
};

void BM_MintCredential(benchmark::State& state) {
    const Keys keys;
    const auto facts = credentialFacts();
    for (auto _ : state) {
        auto token = velthor::biscuit::build(facts, keys.root);
        benchmark::DoNotOptimize(token.bytes().data());
    }
}
BENCHMARK(BM_MintCredential)->Unit(benchmark::kMicrosecond);

void BM_AppendAndSealMessage(benchmark::State& state) {
    const Keys keys;
    const auto credential = velthor::biscuit::parseAndVerify(
        velthor::biscuit::serialize(velthor::biscuit::build(credentialFacts(), keys.root)), keys.root.publicKey());
    const auto facts = messageFacts();
    for (auto _ : state) {
        auto message = velthor::biscuit::seal(velthor::biscuit::appendThirdParty(credential, facts, keys.device));
        benchmark::DoNotOptimize(message.bytes().data());
    }
}
BENCHMARK(BM_AppendAndSealMessage)->Unit(benchmark::kMicrosecond);

void BM_ParseAndVerifyMessage(benchmark::State& state) {
    const Keys keys;
    const auto credential = velthor::biscuit::build(credentialFacts(), keys.root);
    const Bytes message = velthor::biscuit::serialize(
        velthor::biscuit::seal(velthor::biscuit::appendThirdParty(credential, messageFacts(), keys.device)));
    const velthor::biscuit::RootPublicKey root = keys.root.publicKey();
    for (auto _ : state) {
        auto token = velthor::biscuit::parseAndVerify(message, root);
        benchmark::DoNotOptimize(token.blockCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ParseAndVerifyMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
