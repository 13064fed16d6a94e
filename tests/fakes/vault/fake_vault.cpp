/*
 * Plays the server side of a password vault account over loopback HTTPS: SRP login, MAC-checked
 * requests and AES-GCM encrypted replies. Construction builds the keysets and vaults first and
 * starts the server last. Each request then enters respond(), which records it, takes at most one
 * queued fault, and hands it to handle() unless the fault answers by itself. A client goes through
 * start, device and start again if its device is unknown, then exchange and confirm, after which
 * authenticated() serves the account, keyset and vault reads. Test calls that change or read live
 * state share one mutex with the handler.
 */
#include "fakes/vault/fake_vault.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "core/vault/settings.hpp"
#include "base/ascii.hpp"
#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "fakes/broker/test_pki.hpp"
#include "platform/async/task.hpp"
#include "base/base64.hpp"

namespace velthor::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;
constexpr std::size_t kPad = 512;  // bytes of the 4096-bit modulus

// Throws when RAND_bytes reports failure, so a caller gets a buffer that is filled to the end or
// none at all.
Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("fake vault: no random bytes");
    }
    return out;
}

// Draws one random byte per character and reduces it modulo the alphabet length, so the alphabet
// must not be empty. With the 36 characters of randomIdentifier, byte 40 gives index 4, the letter
// e.
std::string randomText(std::size_t count, std::string_view alphabet) {
    std::string out;
    for (const auto byte : randomBytes(count)) {
        out.push_back(alphabet[byte % alphabet.size()]);
    }
    return out;
}

std::string randomIdentifier() {
    return randomText(26, "abcdefghijklmnopqrstuvwxyz0123456789");
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string b64u(std::span<const std::uint8_t> bytes) {
    return base::encodeBase64URL(bytes);
}

// Throws on bad input; while a request is being handled, respond() turns that into a 400.
Bytes fromB64u(std::string_view text) {
    auto bytes = base::decodeBase64URL(text);
    if (!bytes) {
        throw std::runtime_error("fake vault: bad base64url");
    }
    return *bytes;
}

Bytes sha256(std::span<const std::uint8_t> data) {
    const auto digest = crypto::sha256(data);
    return Bytes(digest.begin(), digest.end());
}

// The parts are views, so their buffers must live until the call returns. Temporaries written
// inside the call's own argument list do.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- OpenSSL big numbers for the SRP server side ----

struct BNFree {
    // BN_clear_free wipes the number before freeing it.
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
struct BNCtxFree {
    void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};

BN bnNew() {
    return BN(BN_new());
}

BN bnFromBytes(std::span<const std::uint8_t> bytes) {
    return BN(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// BN_hex2bn returns how many digits it read, so comparing that with the full length refuses
// trailing text: "12xy" reads 2 of 4 characters and yields null. Empty text yields null too, which
// exchange() relies on for a missing userA.
BN bnFromHex(const std::string& hex) {
    BIGNUM* number = nullptr;
    if (hex.empty() || BN_hex2bn(&number, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(number);
        return nullptr;
    }
    return BN(number);
}

// BN_bn2hex writes whole bytes in upper case, so the text is lowered and stripped of leading
// zeros: "0A3F" becomes "a3f", and zero stays "0". confirm() hashes this exact text, so a change
// of format here changes the session key.
std::string bnHex(const BIGNUM* number) {
    char* text = BN_bn2hex(number);
    std::string out = base::asciiLowercased(text);
    OPENSSL_free(text);
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

// Shortest big-endian form, without leading zero bytes; the number zero gives an empty buffer. Use
// bnPad where the hash needs a fixed width.
Bytes bnBytes(const BIGNUM* number) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    return out;
}

// Big-endian, filled with zeros on the left to kPad bytes: the generator 5 becomes 511 zero bytes
// and then 0x05.
Bytes bnPad(const BIGNUM* number) {
    Bytes out(kPad);
    BN_bn2binpad(number, out.data(), static_cast<int>(kPad));
    return out;
}

// ---- RSA keys (made once per process: key generation is slow) ----

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// Grows the shared list up to the index asked for, so a first call with 2 makes keys 0, 1 and 2.
// Keyset i gets the same RSA key in each FakeVault of the process; the lock keeps two of them from
// growing the list at once.
Pkey rsaKey(std::size_t index) {
    static std::mutex mutex;
    static std::vector<Pkey> keys;
    std::lock_guard lock(mutex);
    while (keys.size() <= index) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        if (key == nullptr) {
            throw std::runtime_error("fake vault: RSA key generation failed");
        }
        keys.emplace_back(key, PkeyFree{});
    }
    return keys[index];
}

// OpenSSL allocates the number because the pointer starts out null, so it is handed to a BN that
// frees it.
std::string rsaParameter(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw std::runtime_error("fake vault: RSA parameter missing");
    }
    BN owned(number);
    return b64u(bnBytes(owned.get()));
}

// Writes the private key with its CRT values, so the result must go out encrypted, as buildAccount
// does with encPriKey. The alg label stays RSA-OAEP even where rsaEnvelope encrypts to this key
// with SHA-256.
Json rsaJWK(EVP_PKEY* key, const std::string& kid) {
    return Json{{"kty", "RSA"},
                {"kid", kid},
                {"alg", "RSA-OAEP"},
                {"n", rsaParameter(key, OSSL_PKEY_PARAM_RSA_N)},
                {"e", rsaParameter(key, OSSL_PKEY_PARAM_RSA_E)},
                {"d", rsaParameter(key, OSSL_PKEY_PARAM_RSA_D)},
                {"p", rsaParameter(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                {"q", rsaParameter(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
                {"dp", rsaParameter(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                {"dq", rsaParameter(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                {"qi", rsaParameter(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
}

// One digest serves both OAEP and its mask function. With a 2048-bit key the plaintext may be at
// most 256 - 2*32 - 2 = 190 bytes for SHA-256, or 214 for SHA-1; the key JWKs sent through here
// are about 146 bytes.
Bytes rsaOAEPEncrypt(EVP_PKEY* key, bool sha256, std::span<const std::uint8_t> plaintext) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    const EVP_MD* md = sha256 ? EVP_sha256() : EVP_sha1();
    std::size_t length = 0;
    // The last call in this chain passes no output buffer and just asks for the size needed.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md) != 1 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1) {
        throw std::runtime_error("fake vault: RSA encryption setup failed");
    }
    Bytes out(length);
    if (EVP_PKEY_encrypt(context.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1) {
        throw std::runtime_error("fake vault: RSA encryption failed");
    }
    // The size asked for beforehand is an upper bound; the second call stores the real length.
    out.resize(length);
    return out;
}

// ---- Envelopes ----

Json gcmEnvelope(std::span<const std::uint8_t> key, const std::string& kid, const std::string& plaintext) {
    // A new nonce for each envelope, so the same item read twice gives different ciphertext and
    // tests cannot compare envelopes as text.
    const Bytes nonce = randomBytes(12);
    const Bytes sealed = crypto::aes256GcmSeal(key, nonce, bytesOf(plaintext), {});
    return Json{{"cty", "b5+jwk+json"}, {"data", b64u(sealed)}, {"enc", "A256GCM"}, {"iv", b64u(nonce)}, {"kid", kid}};
}

// Unlike the GCM envelope this one has no iv; enc tells the client which digest to decrypt with.
Json rsaEnvelope(EVP_PKEY* key, bool sha256, const std::string& kid, const std::string& plaintext) {
    return Json{{"cty", "b5+jwk+json"},
                {"data", b64u(rsaOAEPEncrypt(key, sha256, bytesOf(plaintext)))},
                {"enc", sha256 ? "RSA-OAEP-256" : "RSA-OAEP"},
                {"kid", kid}};
}

// The JSON form in which keyset and vault keys are encrypted, so a client finds the raw key in k
// after opening the envelope.
Json octJWK(const std::string& kid, std::span<const std::uint8_t> key) {
    return Json{{"kty", "oct"}, {"kid", kid}, {"alg", "A256GCM"}, {"k", b64u(key)}, {"key_ops", {"decrypt", "encrypt"}}};
}

using Answer = LoopbackResponse;

Answer jsonAnswer(const Json& value) {
    return Answer{200, bytesOf(value.dump())};
}

}  // namespace

struct FakeVault::Server {
    explicit Server(Options given) : options(std::move(given)) {}

    // The filled fields show how far the login has come: pendingRegistration marks a session good
    // for device() alone, B is set by exchange(), and key and macKey are set by confirm().
    struct Session {
        std::string deviceUuid;
        bool pendingRegistration = false;
        BN A;
        BN B;
        BN b;
        Bytes key;
        Bytes macKey;
        // Counters already accepted. They may arrive in any order, but each is good for one
        // request in this session.
        std::set<std::int64_t> usedCounters;
    };
    // The json field is the ready-made entry for the keysets reply; the raw key and the RSA key
    // are kept to encrypt what this keyset opens.
    struct Keyset {
        std::string uuid;
        Bytes symmetricKey;
        Pkey rsa;
        Json json;
    };
    // A removed item stays in the map as a marker, so that later page reads can report its uuid as
    // deleted. changedAt is the vault version that its last change produced.
    struct StoredItem {
        FakeVaultItem item;
        std::int64_t changedAt = 0;
        bool removed = false;
    };
    struct Vault {
        std::string kid;
        Bytes key;
        std::string uuid;  // as listed
        std::string name;
        // Goes up by one with each put or removal, so no two items of a vault share a changedAt.
        std::int64_t version = 0;
        std::map<std::string, StoredItem> items;  // by lower-case uuid
    };

    void buildAccount();
    Answer handle(const FakeVaultRequest& request, const VaultFault& fault);
    Answer start(const Json& body);
    Answer device(const FakeVaultRequest& request, const Json& body);
    Answer exchange(Session& session, const Json& body);
    Answer confirm(Session& session, const Json& body, const VaultFault& fault);
    Answer authenticated(const FakeVaultRequest& request, Session& session, const std::string& sessionID,
                         const VaultFault& fault);
    std::string identity() const;
    // Throws for an unknown vault. Once the server runs, the caller must hold the mutex while it
    // uses the reference.
    Vault& vaultNamed(std::string_view uuid);
    void put(Vault& vault, FakeVaultItem item);
    Json itemEntry(const Vault& vault, const FakeVaultItem& item, bool withDetails) const;
    std::optional<Json> vaultRead(const std::string& path);
    asio::awaitable<LoopbackResponse> respond(FakeVaultRequest request);

    // Not constant after construction: buildAccount fills in the reply order, the constructor may
    // add the port to signInAddress, and setPageSize changes pageSize under the mutex.
    Options options;
    TestCertificateAuthority authority;
    // Scratch space shared by all the SRP arithmetic. It must not be used by two threads at once,
    // so exchange() and confirm() depend on the lock that handle() holds.
    std::unique_ptr<BN_CTX, BNCtxFree> bnContext{BN_CTX_new()};
    // The call with null allocates a new number, which this member then owns.
    BN prime{BN_get_rfc3526_prime_4096(nullptr)};
    BN generator{bnFromHex("5")};
    BN verifier;
    Bytes salt = randomBytes(16);
    std::string srpX;
    Bytes masterKey = randomBytes(32);
    std::string skid = randomText(6, "ABCDEFGHJKLMNPQRSTVWXYZ23456789");
    // 26 characters, which tokenJSON cuts into groups of 6, 5, 5, 5 and 5.
    std::string secretTail = randomText(26, "ABCDEFGHJKLMNPQRSTVWXYZ23456789");
    std::string deviceUuid = randomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    std::string accountUuid = randomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    std::string userUuid = randomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    std::vector<Keyset> keysets;
    std::map<std::string, Vault> vaults;
    Json vaultListing = Json::array();

    // Once the server runs, guards the members below up to sessions, and also the vaults,
    // options.pageSize and bnContext.
    mutable std::mutex mutex;
    std::vector<FakeVaultRequest> received;
    std::deque<VaultFault> faults;
    std::set<std::string> registered;
    std::map<std::string, Session> sessions;

    // Declared last: destroyed first, so the server's thread has ended before
    // the state its handler uses goes.
    std::optional<LoopbackHttpsServer> http;
};

// Runs before the server starts and so takes no lock. Keysets come before vaults because each
// vault grant names a keyset by its index.
void FakeVault::Server::buildAccount() {
    if (options.deviceRegistered) {
        registered.insert(deviceUuid);
    }
    // x: 32 random bytes as lower-case hex without leading zeros; v = g^x mod N.
    BN x = bnFromBytes(randomBytes(32));
    // The client receives x ready-made in the token, so it has nothing to derive from the salt;
    // the salt still goes into the proof M1.
    srpX = bnHex(x.get());
    verifier = bnNew();
    BN_mod_exp(verifier.get(), generator.get(), x.get(), prime.get(), bnContext.get());

    // Builds a chain: the master key opens keyset 0, and the RSA key of keyset i-1 opens keyset i.
    for (std::size_t i = 0; i < options.keysetCount; ++i) {
        Keyset keyset{randomIdentifier(), randomBytes(32), rsaKey(i), Json::object()};
        const std::string symmetric = octJWK(keyset.uuid, keyset.symmetricKey).dump();
        Json encSymKey;
        std::string encryptedBy;
        if (i == 0) {
            encryptedBy = "mp";
            encSymKey = gcmEnvelope(masterKey, "mp", symmetric);
        } else {
            // Refers into the vector, so it must not be used after the push_back below, which can
            // move the elements.
            const Keyset& opener = keysets[i - 1];
            encryptedBy = opener.uuid;
            // The digest alternates along the chain so that clients meet both: keyset 1 is sealed
            // with SHA-1, keyset 2 with SHA-256, keyset 3 with SHA-1 again.
            encSymKey = rsaEnvelope(opener.rsa.get(), i % 2 == 0, opener.uuid, symmetric);
        }
        keyset.json = Json{{"uuid", keyset.uuid},
                           {"encryptedBy", encryptedBy},
                           {"encSymKey", encSymKey},
                           {"encPriKey", gcmEnvelope(keyset.symmetricKey, keyset.uuid,
                                                     rsaJWK(keyset.rsa.get(), keyset.uuid).dump())},
                           {"sn", i + 1}};
        keysets.push_back(std::move(keyset));
    }
    // By default the last keyset is sent first, for example 2, 1, 0, so a client has to follow
    // encryptedBy and cannot rely on the order of the list.
    if (options.keysetReplyOrder.empty()) {
        for (std::size_t i = options.keysetCount; i > 0; --i) {
            options.keysetReplyOrder.push_back(i - 1);
        }
    }

    for (const auto& entry : options.vaults) {
        Vault vault{randomIdentifier(), randomBytes(32), entry.uuid, entry.name, 0, {}};
        const std::string jwk = octJWK(vault.kid, vault.key).dump();
        Json access = Json::array();
        for (const auto& grant : entry.access) {
            // A grant for an index beyond the keysets throws here, and construction fails.
            const Keyset& opener = keysets.at(grant.keyset);
            Json item{{"encVaultKey", rsaEnvelope(opener.rsa.get(), true, opener.uuid, jwk)}};
            // A malformed grant carries its acl as text, for example "50" in place of 50.
            item["acl"] = grant.malformed ? Json(std::to_string(grant.acl)) : Json(grant.acl);
            if (grant.vaultUuid) {
                item["vaultUuid"] = *grant.vaultUuid;
            }
            access.push_back(std::move(item));
        }
        // The listing is built once and keeps the uuid as the test spelled it, while the map below
        // is keyed by the lower-case form.
        vaultListing.push_back(Json{{"uuid", entry.uuid}, {"type", "U"}, {"access", access}});
        // Each put raises the version, so a vault set up with three items starts at content
        // version 3.
        for (const auto& item : entry.items) {
            put(vault, item);
        }
        vaults.emplace(base::asciiLowercased(entry.uuid), std::move(vault));
    }
}

FakeVault::Server::Vault& FakeVault::Server::vaultNamed(std::string_view uuid) {
    const auto found = vaults.find(base::asciiLowercased(uuid));
    if (found == vaults.end()) {
        throw std::invalid_argument("fake vault: no such vault");
    }
    return found->second;
}

// Adds or replaces an item and brings a removed one back. With the vault at version 4, the item
// gets changedAt 5, so a client that has synced up to 4 sees it on its next page read.
void FakeVault::Server::put(Vault& vault, FakeVaultItem item) {
    // The key is taken before the item is moved from on the next line.
    StoredItem& stored = vault.items[base::asciiLowercased(item.uuid)];
    stored.item = std::move(item);
    stored.changedAt = ++vault.version;
    stored.removed = false;
}

// Without encDetails a client has to fetch the item by itself through the details read. Optional
// fields that are not set are left out, not sent as null.
Json FakeVault::Server::itemEntry(const Vault& vault, const FakeVaultItem& item, bool withDetails) const {
    Json entry{{"uuid", item.uuid},
               {"templateUuid", item.templateUuid},
               {"itemVersion", item.itemVersion},
               {"faveIndex", item.faveIndex},
               {"encOverview", gcmEnvelope(vault.key, vault.kid, item.overviewJSON)}};
    if (withDetails) {
        entry["encDetails"] = gcmEnvelope(vault.key, vault.kid, item.detailsJSON);
    }
    if (item.trashed) {
        entry["trashed"] = *item.trashed;
    }
    if (item.createdAt) {
        entry["createdAt"] = *item.createdAt;
    }
    if (item.updatedAt) {
        entry["updatedAt"] = *item.updatedAt;
    }
    return entry;
}

// The vault reads: none when `path` is not one of them; a 404 body of null for
// an unknown vault or item.
std::optional<Json> FakeVault::Server::vaultRead(const std::string& path) {
    // Starts behind the leading slash, so "/api/v2/vault/abc/7/items" gives api, v2, vault, abc,
    // 7, items. A trailing slash adds an empty last part, which keeps such a path from matching a
    // route by its part count.
    std::vector<std::string> parts;
    for (std::size_t start = 1; start <= path.size();) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        start = slash == std::string::npos ? path.size() + 1 : slash + 1;
    }
    // The vault part is looked up as written, so a request must spell it in lower case; the item
    // part of a details read is lowered first.
    const auto found = parts.size() >= 4 ? vaults.find(parts[3]) : vaults.end();
    const bool summary = parts.size() == 4 && parts[0] == "api" && parts[1] == "v3" && parts[2] == "vault";
    const bool page = parts.size() == 6 && parts[0] == "api" && parts[1] == "v2" && parts[2] == "vault" &&
                      parts[5] == "items";
    const bool details = parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "vault" &&
                         parts[4] == "item";
    if (!summary && !page && !details) {
        return std::nullopt;
    }
    // A null value tells authenticated() to answer 404, while the empty optional above lets it go
    // on to its other routes.
    if (found == vaults.end()) {
        return Json();
    }
    const Vault& vault = found->second;
    if (summary) {
        return Json{{"uuid", vault.uuid},
                    {"encAttrs", gcmEnvelope(vault.key, vault.kid, Json{{"name", vault.name}, {"type", "U"}}.dump())}};
    }
    if (details) {
        const auto item = vault.items.find(base::asciiLowercased(parts[5]));
        // A removed item is still in the map but is answered like an unknown one.
        if (item == vault.items.end() || item->second.removed) {
            return Json();
        }
        return Json{{"item", itemEntry(vault, item->second.item, true)}};
    }
    // The version the client already has; 0 asks for everything. Text that is not a number throws
    // and ends as a 400.
    const std::int64_t since = std::stoll(parts[4]);
    std::vector<const StoredItem*> changes;
    for (const auto& [id, stored] : vault.items) {
        if (stored.changedAt > since) {
            changes.push_back(&stored);
        }
    }
    // The map is ordered by uuid, but a page must be cut in order of change, or the version it
    // returns would make the client skip changes that were left out.
    std::sort(changes.begin(), changes.end(),
              [](const StoredItem* a, const StoredItem* b) { return a->changedAt < b->changedAt; });
    const bool complete = changes.size() <= options.pageSize;
    if (!complete) {
        // With a page size of 2 and changes at 3, 5 and 6, the first reply holds 3 and 5 with
        // contentVersion 5 and batchComplete false. Asking again from 5 returns 6 and completes.
        changes.resize(options.pageSize);
    }
    Json items = Json::array();
    Json deleted = Json::array();
    for (const StoredItem* change : changes) {
        if (change->removed) {
            deleted.push_back(change->item.uuid);
        } else {
            items.push_back(itemEntry(vault, change->item, change->item.detailsInPage));
        }
    }
    // A complete page reports the vault's own version, even when nothing changed. A partial one
    // reports its last change, which is where the client has to resume.
    return Json{{"contentVersion", complete ? vault.version : changes.back()->changedAt},
                {"batchComplete", complete},
                {"items", items},
                {"deletedItemUuids", deleted}};
}

// The SRP identity as this account defines it: the Secret Key id and the
// lower-case e-mail (as given, for an account with a non-ASCII address).
std::string FakeVault::Server::identity() const {
    // identityEmail is used exactly as given, which lets a test set an identity that differs from
    // the lowered login address.
    const std::string email = options.identityEmail.value_or(base::asciiLowercased(options.email));
    const Bytes joined = concat({sha256(bytesOf(skid)), sha256(bytesOf(email))});
    return b64u(sha256(joined));
}

// Answers 400 for a body without a device uuid and 401 when the e-mail, key format or Secret Key
// id does not match. The e-mail must arrive in lower case.
Answer FakeVault::Server::start(const Json& body) {
    if (!body.is_object() || !body.contains("deviceUuid") || !body["deviceUuid"].is_string()) {
        return {400, {}, {}};
    }
    if (body.value("email", "") != base::asciiLowercased(options.email) || body.value("skFormat", "") != "A3" ||
        body.value("skid", "") != skid) {
        return {401, {}, {}};
    }
    const std::string device = body["deviceUuid"].get<std::string>();
    const std::string sessionID = randomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    Session session;
    session.deviceUuid = device;
    // An unknown device gets a session that is good for registration alone, and no salt or login
    // method.
    if (!registered.contains(device)) {
        session.pendingRegistration = true;
        sessions.emplace(sessionID, std::move(session));
        return jsonAnswer(Json{{"status", "device-not-registered"}, {"sessionID", sessionID}});
    }
    sessions.emplace(sessionID, std::move(session));
    return jsonAnswer(Json{{"status", "ok"},
                           {"sessionID", sessionID},
                           {"accountKeyFormat", "A3"},
                           {"accountKeyUuid", skid},
                           {"userAuth", {{"method", "SRPg-4096"}, {"alg", "PBES2g-HS256"}, {"salt", b64u(salt)}}}});
}

// Accepts just the device uuid that start() saw for this session.
Answer FakeVault::Server::device(const FakeVaultRequest& request, const Json& body) {
    const auto sessionID = request.header("X-AgileBits-Session-ID");
    const auto found = sessionID ? sessions.find(*sessionID) : sessions.end();
    if (found == sessions.end() || !found->second.pendingRegistration || !body.is_object() ||
        body.value("uuid", "") != found->second.deviceUuid) {
        return {401, {}, {}};
    }
    registered.insert(found->second.deviceUuid);
    // The session has served its purpose; the client must call start again to get one it can log
    // in with.
    sessions.erase(found);
    return jsonAnswer(Json{{"success", 1}});
}

Answer FakeVault::Server::exchange(Session& session, const Json& body) {
    BN A = bnFromHex(body.is_object() ? body.value("userA", "") : "");
    BN reduced = bnNew();
    // A multiple of the prime is refused, since it would make the shared secret zero whatever x
    // is. For A = N the remainder is 0 and the answer is 401.
    if (!A || BN_mod(reduced.get(), A.get(), prime.get(), bnContext.get()) != 1 || BN_is_zero(reduced.get())) {
        return {401, {}, {}};
    }
    // B = k*v + g^b mod N, k = H(N || PAD(g)).
    BN k = bnFromBytes(sha256(concat({bnBytes(prime.get()), bnPad(generator.get())})));
    // The server's secret exponent, drawn anew for each exchange.
    BN b = bnFromBytes(randomBytes(32));
    BN kv = bnNew();
    BN gb = bnNew();
    BN B = bnNew();
    BN_mod_mul(kv.get(), k.get(), verifier.get(), prime.get(), bnContext.get());
    BN_mod_exp(gb.get(), generator.get(), b.get(), prime.get(), bnContext.get());
    BN_mod_add(B.get(), kv.get(), gb.get(), prime.get(), bnContext.get());
    // confirm() needs all three numbers. A repeated exchange on the same session replaces them.
    session.A = std::move(A);
    session.b = std::move(b);
    session.B = std::move(B);
    return jsonAnswer(Json{{"userB", bnHex(session.B.get())}});
}

// Needs an earlier exchange() on this session, which the check for B enforces. The keys are stored
// after the client's proof has matched, so a failed attempt does not set them.
Answer FakeVault::Server::confirm(Session& session, const Json& body, const VaultFault& fault) {
    if (!session.B || !body.is_object()) {
        return {401, {}, {}};
    }
    // S = (A * v^u)^b mod N, u = H(PAD(A) || PAD(B)); K = H(hex(S)).
    BN u = bnFromBytes(sha256(concat({bnPad(session.A.get()), bnPad(session.B.get())})));
    BN vu = bnNew();
    BN base = bnNew();
    BN S = bnNew();
    // Since A = g^a and v = g^x, A * v^u is g^(a + u*x), and raising it to b gives the value a
    // client reaches from B with its own a and x.
    BN_mod_exp(vu.get(), verifier.get(), u.get(), prime.get(), bnContext.get());
    BN_mod_mul(base.get(), session.A.get(), vu.get(), prime.get(), bnContext.get());
    BN_mod_exp(S.get(), base.get(), session.b.get(), prime.get(), bnContext.get());
    // Hashes the hex text of S and not its bytes: an S of 0x0a3f goes in as the three characters
    // a3f.
    const Bytes K = sha256(bytesOf(bnHex(S.get())));
    // M1 = H(H(N) xor H(g) || H(I) || s || A || B || K); M2 = H(A || M1 || K).
    Bytes hng = sha256(bnBytes(prime.get()));
    // Hashed as a single byte here, whereas k above uses the generator padded to 512 bytes. It
    // must stay equal to the generator member.
    const std::uint8_t g = 5;
    const Bytes hg = sha256(std::span<const std::uint8_t>(&g, 1));
    for (std::size_t i = 0; i < hng.size(); ++i) {
        hng[i] ^= hg[i];
    }
    const std::string I = identity();
    // A and B go in without padding here, although u pads both.
    const Bytes M1 = sha256(concat({hng, sha256(bytesOf(I)), salt, bnBytes(session.A.get()),
                                    bnBytes(session.B.get()), K}));
    if (body.value("clientVerifyHash", "") != b64u(M1)) {
        return {401, {}, {}};
    }
    Bytes M2 = sha256(concat({bnBytes(session.A.get()), M1, K}));
    // Flips one bit, so a client that checks the server's proof has to refuse it. The server side
    // of the session is still set up as usual.
    if (fault.badServerProof) {
        M2[0] ^= 0x01;
    }
    // K itself encrypts the message bodies; request MACs use a second key derived from it.
    session.key = K;
    const auto mac = crypto::hmacSha256(K, bytesOf(core::vault::settings::kMACKeyPhrase));
    session.macKey.assign(mac.begin(), mac.end());
    return jsonAnswer(Json{{"serverVerifyHash", b64u(M2)}});
}

// Checks run in a fixed order: session key, MAC, counter, then the encrypted POST body. The reply
// is encrypted with the session key, whereas error answers go out with an empty plain body.
Answer FakeVault::Server::authenticated(const FakeVaultRequest& request, Session& session,
                                        const std::string& sessionID, const VaultFault& fault) {
    if (session.key.empty() || fault.rejectMAC) {
        return {401, {}, {}};
    }
    // "v1|<counter>|<16 characters>", over the Host header and request target.
    const std::string header = request.header("X-AgileBits-MAC").value_or("");
    // The search starts behind "v1|". In "v1|7|abc" the second bar is at position 4, so the
    // counter is "7" and the MAC text starts at position 5.
    const auto second = header.find('|', 3);
    if (!header.starts_with("v1|") || second == std::string::npos) {
        return {401, {}, {}};
    }
    std::int64_t counter = 0;
    try {
        counter = std::stoll(header.substr(3, second - 3));
    } catch (const std::exception&) {
        return {401, {}, {}};
    }
    std::string host = request.header("Host").value_or("");
    host = host.substr(0, host.find(':'));
    const auto query = request.target.find('?');
    const std::string path = request.target.substr(0, query);
    const std::string queryText = query == std::string::npos ? "" : request.target.substr(query + 1);
    // For counter 7 and no query this gives "<session>|GET|<host>/api/v1/account/keysets?|v1|7";
    // the question mark stays even when the query is empty.
    const std::string input = sessionID + "|" + request.method + "|" + host + path + "?" + queryText + "|v1|" +
                              std::to_string(counter);
    const auto mac = crypto::hmacSha256(session.macKey, bytesOf(input));
    // The first 12 bytes of the MAC make the 16 base64url characters. The counter is recorded
    // after the MAC has matched, so a request with a wrong MAC does not use one up.
    if (header.substr(second + 1) != b64u(std::span<const std::uint8_t>(mac.data(), 12)) ||
        !session.usedCounters.insert(counter).second) {
        return {401, {}, {}};
    }

    Json body;
    if (request.method == "POST") {
        // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so
        // it is answered with 400.
        const Json envelope = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
        if (!envelope.is_object() || envelope.value("kid", "") != sessionID || envelope.value("enc", "") != "A256GCM") {
            return {400, {}, {}};
        }
        const auto plaintext = crypto::aes256GcmOpen(session.key, fromB64u(envelope.value("iv", "")),
                                                     fromB64u(envelope.value("data", "")), {});
        body = Json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    }

    Json reply;
    // A scripted reply takes effect after the MAC and body checks and is still encrypted, so it
    // exercises how the client reads the content.
    if (fault.reply) {
        reply = Json::parse(*fault.reply);
    } else if (auto read = request.method == "GET" ? vaultRead(path) : std::nullopt) {
        if (read->is_null()) {
            return {404, {}, {}};
        }
        reply = std::move(*read);
    } else if (path == "/api/v2/auth/complete" && request.method == "POST") {
        // A body that decrypted to something other than a JSON object also ends here as a 400.
        if (!body.is_object() || body.value("client", "") != core::vault::settings::kClientIdentifier ||
            !body.contains("device")) {
            return {400, {}, {}};
        }
        reply = Json{{"accountUuid", accountUuid}, {"userUuid", userUuid}, {"mfa", nullptr}};
    } else if (path == "/api/v1/account/keysets" && request.method == "GET") {
        Json list = Json::array();
        // The order comes from the options, so a test may leave out or repeat a keyset; a position
        // out of range throws and becomes a 400.
        for (const auto position : options.keysetReplyOrder) {
            list.push_back(keysets.at(position).json);
        }
        reply = Json{{"keysets", list}};
    } else if (path == "/api/v1/account" && queryText == "attrs=vaults,me" && request.method == "GET") {
        reply = Json{{"uuid", accountUuid}, {"vaults", vaultListing}};
    } else {
        return {404, {}, {}};
    }
    // Just the label is wrong; the content is still encrypted with the right key, so the client
    // must compare the kid to notice.
    const std::string kid = fault.wrongKid ? sessionID + "X" : sessionID;
    return jsonAnswer(gcmEnvelope(session.key, kid, reply.dump()));
}

// Holds the mutex from the dispatch to the finished answer, so requests change sessions one at a
// time. start() and device() come first because they do not need a session that is ready for
// login.
Answer FakeVault::Server::handle(const FakeVaultRequest& request, const VaultFault& fault) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    // The body of auth/complete is encrypted and is opened in authenticated(); the login steps
    // send plain JSON. Bad JSON becomes a discarded value here, not an exception.
    const Json body = request.method == "POST" && path != "/api/v2/auth/complete"
                          ? Json::parse(request.body.begin(), request.body.end(), nullptr, false)
                          : Json();
    std::lock_guard lock(mutex);
    if (path == "/api/v3/auth/start" && request.method == "POST") {
        return start(body);
    }
    if (path == "/api/v1/device" && request.method == "POST") {
        return device(request, body);
    }
    const auto sessionID = request.header("X-AgileBits-Session-ID");
    const auto found = sessionID ? sessions.find(*sessionID) : sessions.end();
    // A session waiting for registration is refused everywhere but in device().
    if (found == sessions.end() || found->second.pendingRegistration) {
        return {401, {}, {}};
    }
    if (path == "/api/v2/auth" && request.method == "POST") {
        return exchange(found->second, body);
    }
    if (path == "/api/v2/auth/confirm-key" && request.method == "POST") {
        return confirm(found->second, body, fault);
    }
    return authenticated(request, found->second, *sessionID, fault);
}

// Takes the request by value so that the coroutine owns it. Requests are recorded before faults
// apply, so requests() also shows those that a fault answered.
asio::awaitable<LoopbackResponse> FakeVault::Server::respond(FakeVaultRequest request) {
    VaultFault fault;
    {
        // The lock must end with this block: handle() locks the same mutex again, which would
        // deadlock.
        std::lock_guard lock(mutex);
        received.push_back(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        // Takes the first fault in the order added whose path matches; an empty path matches any
        // request.
        const auto match = std::find_if(faults.begin(), faults.end(), [&](const VaultFault& candidate) {
            return candidate.path.empty() || candidate.path == path;
        });
        if (match != faults.end()) {
            // Copied before the erase, which invalidates the iterator. Each fault is used up by
            // one request.
            fault = *match;
            faults.erase(match);
        }
    }

    Answer answer;
    // Status comes before redirect, and redirect before an oversized body. These three bypass
    // handle(), so they leave sessions and counters untouched; the other faults act inside it.
    if (fault.status) {
        answer.status = *fault.status;
    } else if (fault.redirectTo) {
        answer.status = 302;
        answer.location = fault.redirectTo;
    } else if (fault.oversizedBody) {
        answer.status = 200;
        answer.body.assign(*fault.oversizedBody, static_cast<std::uint8_t>(' '));
    } else {
        // Exceptions from handling, such as bad base64url, a version that is not a number or a
        // JSON field of the wrong type, become a 400 and do not leave the coroutine.
        try {
            answer = handle(request, fault);
        } catch (const std::exception&) {
            answer = Answer{400, {}, {}};
        }
    }
    answer.contentType = "application/json";
    co_return answer;
}

FakeVault::FakeVault() : FakeVault(Options{}) {}

// The account is complete before the server starts, because requests can arrive from then on.
FakeVault::FakeVault(Options options) : server_(std::make_unique<Server>(std::move(options))) {
    Server& server = *server_;
    server.buildAccount();
    const TestServerIdentity identity =
        server.authority.issueServerCertificate({server.options.signInAddress}, {"127.0.0.1"});
    // The reference stays valid because the Server lives on the heap behind server_, and its http
    // member is destroyed before the rest.
    auto respond = [&server](FakeVaultRequest request) { return server.respond(std::move(request)); };
    server.http.emplace(identity, kMaxRequestBodyBytes, std::move(respond));
    // The port is known once the server exists, so it is added here, after the certificate was
    // issued for the bare name. Tokens made later carry the address with the port.
    if (server.options.signInAddressWithPort) {
        server.options.signInAddress += ":" + std::to_string(server.http->port());
    }
}

// Defined here, where Server is a complete type, as the unique_ptr needs in order to delete it.
FakeVault::~FakeVault() = default;

std::uint16_t FakeVault::port() const noexcept {
    return server_->http->port();
}

const std::string& FakeVault::certificateAuthorityPEM() const noexcept {
    return server_->authority.certificatePEM();
}

const std::string& FakeVault::signInAddress() const noexcept {
    return server_->options.signInAddress;
}

// Writes the secret key as A3, the 6-character id and the tail in groups of 6, 5, 5, 5 and 5. The
// muk entry is the master key under kid "mp", the one that opens keyset 0.
std::string FakeVault::tokenJSON() const {
    const Server& server = *server_;
    std::string secretKey = "A3-" + server.skid + "-" + server.secretTail.substr(0, 6) + "-" +
                            server.secretTail.substr(6, 5) + "-" + server.secretTail.substr(11, 5) + "-" +
                            server.secretTail.substr(16, 5) + "-" + server.secretTail.substr(21);
    const Json token{{"deviceUuid", server.deviceUuid},
                     {"email", server.options.email},
                     {"muk", {{"alg", "A256GCM"}, {"k", b64u(server.masterKey)}, {"kid", "mp"}, {"kty", "oct"}}},
                     {"secretKey", secretKey},
                     {"signInAddress", server.options.signInAddress},
                     {"srpX", server.srpX},
                     {"userAuth", {{"method", "SRPg-4096"}}}};
    return token.dump();
}

// Kept apart from token() so that a test can change the JSON and still encode it as a token.
std::string FakeVault::tokenFromJSON(std::string_view json) {
    return "ops_" + b64u(bytesOf(json));
}

std::string FakeVault::token() const {
    return tokenFromJSON(tokenJSON());
}

const std::string& FakeVault::accountUuid() const noexcept {
    return server_->accountUuid;
}

// In the order they were created, which can differ from the reply order. Keysets do not change
// after construction, so no lock is taken.
std::vector<std::string> FakeVault::keysetUuids() const {
    std::vector<std::string> out;
    for (const auto& keyset : server_->keysets) {
        out.push_back(keyset.uuid);
    }
    return out;
}

// Returns empty text for an unknown vault, where the item calls below throw.
std::string FakeVault::vaultKeyKid(std::string_view vaultUuid) const {
    const auto found = server_->vaults.find(base::asciiLowercased(vaultUuid));
    return found == server_->vaults.end() ? std::string() : found->second.kid;
}

void FakeVault::putItem(std::string_view vaultUuid, FakeVaultItem item) {
    std::lock_guard lock(server_->mutex);
    server_->put(server_->vaultNamed(vaultUuid), std::move(item));
}

// Also works for an item the vault has not held: it leaves a marker with the given uuid, and later
// pages report it as deleted. Removing again raises the version again.
void FakeVault::removeItem(std::string_view vaultUuid, std::string_view itemUuid) {
    std::lock_guard lock(server_->mutex);
    Server::Vault& vault = server_->vaultNamed(vaultUuid);
    Server::StoredItem& stored = vault.items[base::asciiLowercased(itemUuid)];
    if (stored.item.uuid.empty()) {
        stored.item.uuid = std::string(itemUuid);
    }
    stored.changedAt = ++vault.version;
    stored.removed = true;
}

std::int64_t FakeVault::contentVersion(std::string_view vaultUuid) const {
    std::lock_guard lock(server_->mutex);
    return server_->vaultNamed(vaultUuid).version;
}

// Applies from the next page read on. It must be at least 1, since a partial page takes its
// version from its last change.
void FakeVault::setPageSize(std::size_t pageSize) {
    std::lock_guard lock(server_->mutex);
    server_->options.pageSize = pageSize;
}

// Encrypts the given item with the vault's key but does not store it. The nonces are new on each
// call, so the text differs from what a page read returns.
std::string FakeVault::itemEntryJSON(std::string_view vaultUuid, const FakeVaultItem& item) const {
    std::lock_guard lock(server_->mutex);
    return server_->itemEntry(server_->vaultNamed(vaultUuid), item, item.detailsInPage).dump();
}

void FakeVault::addFault(VaultFault fault) {
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back(std::move(fault));
}

// Returns a copy made under the lock, so the caller can go through it while the server records
// more.
std::vector<FakeVaultRequest> FakeVault::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->received;
}

std::vector<std::string> FakeVault::targets() const {
    std::vector<std::string> out;
    // requests() takes the lock itself, so this method must not hold it.
    for (const auto& request : requests()) {
        out.push_back(request.target);
    }
    return out;
}

// Includes the account's own device if the options had it registered from the start.
std::size_t FakeVault::registeredDevices() const {
    std::lock_guard lock(server_->mutex);
    return server_->registered.size();
}

}  // namespace velthor::testing
