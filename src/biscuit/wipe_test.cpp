// Token content (vault item values, SSH private keys carried as fact terms)
// must not outlive its use in memory the token layer released. The wipe is
// observed where memory is released: this test binary routes the global
// operator new/delete to malloc/free (the sanitizers keep checking those), and
// while a HeapWatch is active every block handed to operator delete is
// searched for the watched texts before it is freed. The block is still
// allocated at that point, so the search is an ordinary read.
//
// Copies the layer hands to its caller (serialize() output, facts copied out
// of a token) are the caller's to wipe; the tests below do so the way callers
// are expected to (SecretBytes, or Fact copies, whose terms wipe themselves).

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "biscuit/proto.hpp"
#include "biscuit/symbols.hpp"
#include "biscuit/token.hpp"
#include "base/secret_bytes.hpp"

namespace {

struct Watch {
    std::span<const std::string_view> secrets;
    std::atomic<std::size_t> hits{0};
};

std::atomic<Watch*> activeWatch{nullptr};

void inspect(const void* block, std::size_t size) noexcept {
    Watch* watch = activeWatch.load(std::memory_order_acquire);
    if (watch == nullptr || block == nullptr) return;
    const std::string_view bytes(static_cast<const char*>(block), size);
    for (std::string_view secret : watch->secrets) {
        // A std::string moved from keeps its inline characters except the
        // first, where it writes its new terminator: search for the rest.
        if (bytes.find(secret.substr(1)) != std::string_view::npos) {
            watch->hits.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void release(void* block, std::size_t size) noexcept {
    inspect(block, size);
    std::free(block);
}

// Unsized deletes: the sanitizer's allocator reports the requested size here.
void release(void* block) noexcept { release(block, block == nullptr ? 0 : malloc_usable_size(block)); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t size) noexcept { release(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace velthor::biscuit {
namespace {

using crypto::P256PrivateKey;
using base::SecretBytes;

// Counts released blocks that still hold one of `secrets`, from construction
// to destruction.
class HeapWatch {
public:
    explicit HeapWatch(std::span<const std::string_view> secrets) {
        watch_.secrets = secrets;
        activeWatch.store(&watch_, std::memory_order_release);
    }
    ~HeapWatch() { activeWatch.store(nullptr, std::memory_order_release); }
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    std::size_t hits() const noexcept { return watch_.hits.load(); }

private:
    Watch watch_;
};

// A text long enough to live in a heap buffer, one short enough for
// std::string to keep inline (inside a Term, a vector element, a map node),
// and key material carried as a byte string.
constexpr std::string_view kVaultValue = "vault-item-value:7f3a9c1e5b2d8046";
constexpr std::string_view kPin = "pin:4711-0815";
constexpr std::string_view kKeyMaterial = "-----SSH PRIVATE KEY 5c1e9a-----";
constexpr std::string_view kSecrets[] = {kVaultValue, kPin, kKeyMaterial};

// Keeps a buffer alive as far as the optimiser can tell.
const char* volatile escaped = nullptr;

std::vector<Fact> wipeCredentialFacts() {
    return {Fact{"token_type", {Term::text("realm_credential")}}, Fact{"role", {Term::text("approver")}}};
}

std::vector<Fact> responseFacts() {
    return {
        Fact{"token_type", {Term::text("approval_response")}},
        Fact{"value", {Term::text(std::string(kVaultValue))}},
        Fact{"pin", {Term::text(std::string(kPin)), Term::integer(1)}},
        Fact{"ssh_key", {Term::bytes(Bytes(kKeyMaterial.begin(), kKeyMaterial.end()))}},
    };
}

bool holdsSecrets(std::span<const Fact> facts) {
    bool value = false;
    bool pin = false;
    bool key = false;
    for (const Fact& fact : facts) {
        const Term& term = fact.terms.at(0);
        if (const std::string* text = term.asText()) {
            value = value || *text == kVaultValue;
            pin = pin || *text == kPin;
        }
        if (const Bytes* bytes = term.asBytes()) {
            key = key || std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == kKeyMaterial;
        }
    }
    return value && pin && key;
}

TEST(HeapWatchTest, SeesTextsReleasedUnwiped) {
    HeapWatch watch(kSecrets);
    {
        std::string copy(kVaultValue);
        escaped = copy.data();
    }
    EXPECT_EQ(watch.hits(), 1u);
    {
        std::vector<std::string> inlineTexts{std::string(kPin)};
        escaped = inlineTexts.front().data();
    }
    EXPECT_EQ(watch.hits(), 2u);
}

TEST(TokenWipeTest, ResponseRoadLeavesNoSecretInReleasedMemory) {
    const P256PrivateKey root = P256PrivateKey::generate();
    const P256PrivateKey approver = P256PrivateKey::generate();
    bool read = false;
    HeapWatch watch(kSecrets);
    {
        const Token credential = build(wipeCredentialFacts(), root);
        const Token response = seal(appendThirdParty(credential, responseFacts(), approver));
        Bytes plain = serialize(response);
        const SecretBytes wire = SecretBytes::adopt(plain);

        const Token parsed = parseAndVerify(wire.span(), root.publicKey());
        // Copies a caller makes of facts and blocks wipe themselves too,
        // including when assigned over.
        std::vector<Fact> facts(parsed.block(1).facts.begin(), parsed.block(1).facts.end());
        read = holdsSecrets(parsed.block(1).facts) && holdsSecrets(facts);
        facts.push_back(Fact{"more", {Term::integer(2)}});  // reallocates: moved-from terms are released
        facts[1].terms[0] = Term::integer(0);
        facts[2].terms[0] = facts[3].terms[0];
        TokenBlock block = parsed.block(1);
        block = parsed.block(0);
    }
    EXPECT_TRUE(read);
    EXPECT_EQ(watch.hits(), 0u);
}

TEST(TokenWipeTest, EncoderAndInternerLeaveNoSecretInReleasedMemory) {
    HeapWatch watch(kSecrets);
    {
        SymbolInterner interner;
        interner.intern(kPin);
        interner.intern(kVaultValue);
        // Enough symbols after them to make the interner's list and map grow.
        for (int i = 0; i < 40; ++i) interner.intern("filler-symbol-" + std::to_string(i));

        proto::Block block;
        block.version = 3;
        for (const std::string& symbol : interner.symbols()) block.symbols.push_back(symbol);
        Bytes key(kKeyMaterial.begin(), kKeyMaterial.end());
        for (int i = 0; i < 40; ++i) {
            block.facts.push_back(proto::Fact{interner.intern(kPin), {proto::Term{TermKind::bytes, 0, key}}});
        }
        Bytes encoded = proto::encode(block);
        const SecretBytes owned = SecretBytes::adopt(encoded);
        base::secureWipe(key);
    }
    EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace velthor::biscuit
