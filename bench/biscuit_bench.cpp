// Costs of the realm token operations: minting a credential, appending and
// sealing a message block, parsing and verifying a message. The same three
// operations of the wasm reference build are measured by
// tests/interop/biscuit/biscuit_bench.mjs.
//
// The process remembers the P-256 signatures that verified and those it made
// (crypto/p256_key_cache.hpp), so parsing and verifying is measured three
// ways: a message read again (every signature remembered: no ECDSA at all), a
// new message of a requester whose credential was read before (the message's
// own signatures are new), and a message whose credential is new too. The
// first-time rows read messages made before the measurement and pushed out of
// the table of remembered signatures; "ecdsa_per_message" counts the
// verifications each message computed, and a row in which none ran fails.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "biscuit/token.hpp"
#include "crypto/p256_key_cache.hpp"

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

void BM_ParseAndVerifyMessageRemembered(benchmark::State& state) {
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
BENCHMARK(BM_ParseAndVerifyMessageRemembered)->Unit(benchmark::kMicrosecond);

// How many messages a first-time row reads: each once.
constexpr int kFirstTimeMessages = 200;

// Signs enough throw-away messages that no signature made before is
// remembered any more.
void forgetRememberedSignatures() {
    const P256PrivateKey key = P256PrivateKey::generate();
    for (std::size_t n = 0; n < velthor::crypto::kP256VerifiedSignatureCacheCapacity + 64; ++n) {
        const Bytes text{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0x7e};
        benchmark::DoNotOptimize(key.sign(text));
    }
}

// Reads each of `messages` once; `known`: a message of the same credential
// was read before the measurement, so its credential's signatures are remembered.
void parseFirstTime(benchmark::State& state, const std::vector<Bytes>& messages, const Bytes* known,
                    const velthor::biscuit::RootPublicKey& root) {
    forgetRememberedSignatures();
    if (known != nullptr) benchmark::DoNotOptimize(velthor::biscuit::parseAndVerify(*known, root).blockCount());
    const std::size_t computed = velthor::crypto::p256VerificationsComputed();
    std::size_t next = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto token = velthor::biscuit::parseAndVerify(messages[next], root);
        benchmark::DoNotOptimize(token.blockCount());
        bytes += static_cast<std::int64_t>(messages[next].size());
        ++next;
    }
    state.SetBytesProcessed(bytes);
    const auto verifications = velthor::crypto::p256VerificationsComputed() - computed;
    state.counters["ecdsa_per_message"] = static_cast<double>(verifications) / static_cast<double>(next);
    if (verifications == 0) state.SkipWithError("no signature was verified: the messages were remembered");
}

void BM_ParseAndVerifyMessageFirstTimeKnownRequester(benchmark::State& state) {
    const Keys keys;
    const auto credential = velthor::biscuit::build(credentialFacts(), keys.root);
    const auto message = [&](int n) {
        std::vector<Fact> facts = messageFacts();
        facts.push_back(Fact{"nonce", {Term::integer(n)}});
        return velthor::biscuit::serialize(
            velthor::biscuit::seal(velthor::biscuit::appendThirdParty(credential, facts, keys.device)));
    };
    const Bytes known = message(-1);
    std::vector<Bytes> messages;
    for (int n = 0; n < kFirstTimeMessages; ++n) messages.push_back(message(n));
    parseFirstTime(state, messages, &known, keys.root.publicKey());
}
BENCHMARK(BM_ParseAndVerifyMessageFirstTimeKnownRequester)
    ->Iterations(kFirstTimeMessages)
    ->Unit(benchmark::kMicrosecond);

void BM_ParseAndVerifyMessageFirstTimeAllNew(benchmark::State& state) {
    const P256PrivateKey root = P256PrivateKey::generate();
    std::vector<Bytes> messages;
    for (int n = 0; n < kFirstTimeMessages; ++n) {
        std::vector<Fact> facts = credentialFacts();
        facts.push_back(Fact{"nonce", {Term::integer(n)}});
        const P256PrivateKey device = P256PrivateKey::generate();
        messages.push_back(velthor::biscuit::serialize(velthor::biscuit::seal(
            velthor::biscuit::appendThirdParty(velthor::biscuit::build(facts, root), messageFacts(), device))));
    }
    parseFirstTime(state, messages, nullptr, root.publicKey());
}
BENCHMARK(BM_ParseAndVerifyMessageFirstTimeAllNew)->Iterations(kFirstTimeMessages)->Unit(benchmark::kMicrosecond);

}  // namespace
