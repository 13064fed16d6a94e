#pragma once
// A loopback stand-in for 1Password's server API, for tests. It is a test
// double of an outside service, written from the protocol as the client uses
// it and from RFC 2945 / RFC 5054 (SRP-6a), RFC 7516/7517 (envelopes, JSON Web
// Keys) and RFC 8017 (RSA-OAEP).
//
// It serves HTTPS on 127.0.0.1 at an ephemeral port with a certificate of a
// throw-away CA that names `signInAddress`; clients reach it with the HTTP
// client's test trust anchors and loopback resolver. It holds one account:
//
//   POST /api/v3/auth/start        {deviceUuid,email,skFormat,skid} -> status,
//                                  sessionID, accountKeyFormat/Uuid, userAuth
//                                  ("device-not-registered" for an unknown device)
//   POST /api/v1/device            registers the device of that session
//   POST /api/v2/auth              {userA} -> {userB} (B in lower-case hex)
//   POST /api/v2/auth/confirm-key  {clientVerifyHash} -> {serverVerifyHash}
//   POST /api/v2/auth/complete     sealed; -> sealed {accountUuid,userUuid,mfa}
//   GET  /api/v1/account/keysets   sealed {keysets:[...]}
//   GET  /api/v1/account?attrs=vaults,me  sealed {uuid,vaults:[...]}
//   GET  /api/v3/vault/<vault>     sealed {uuid, encAttrs (the name, under the
//                                  vault key)}
//   GET  /api/v2/vault/<vault>/<since>/items  sealed page of the changes after
//                                  content version <since>: {contentVersion,
//                                  batchComplete, items, deletedItemUuids}
//   GET  /api/v1/vault/<vault>/item/<item>    sealed {item} with its encDetails
//
// Items: every change of a vault (an item put, or removed) takes the vault's
// next content version. A page lists the changes after <since> in version
// order, at most `pageSize` of them; when more follow, its contentVersion is
// that of its last change and batchComplete is false, otherwise it is the
// vault's version and batchComplete is true. Removed items travel in
// deletedItemUuids; an item put with trashed "D" travels as an item entry with
// that mark. Overviews, details and vault attributes are A256GCM envelopes
// under the vault key.
//
// SRP-6a in the 4096-bit group of RFC 5054 with g = 5 and SHA-256; k =
// H(N || PAD(g)), u = H(PAD(A) || PAD(B)), K = H(lower-case hex text of S),
// M1 = H(H(N) xor H(g) || H(identity) || salt || A || B || K), M2 = H(A || M1 || K).
// Authenticated requests must carry a valid X-AgileBits-MAC (computed from the
// Host header and the request target); each counter is accepted once, in any
// order. Bodies of authenticated requests and replies are AES-256-GCM envelopes
// under the session key with the session ID as kid. A refusal is 401.
//
// Keysets form a chain: the first is opened by the master unlock key "mp"
// (A256GCM), each next one by the RSA key of the one before (RSA-OAEP and
// RSA-OAEP-256 in turn); the reply lists them in `keysetReplyOrder`. Vault keys
// are wrapped with RSA-OAEP-256 by a keyset's RSA key.
//
// Faults (addFault) apply, one per request, to the next request whose path
// matches. Every received request is recorded. Public members may be called
// from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/broker/loopback_https_server.hpp"

namespace velthor::testing {

using FakeVaultRequest = LoopbackRequest;

struct VaultFault {
    std::string path{};                          // path without query; empty: any request
    std::optional<int> status{};                 // answer this status, empty body
    std::optional<std::string> redirectTo{};     // answer 302 with this Location
    std::optional<std::size_t> oversizedBody{};  // answer 200 with this many bytes
    bool wrongKid = false;                       // seal the answer under another kid
    bool badServerProof = false;                 // confirm-key answers a wrong proof
    bool rejectMAC = false;                      // refuse the request's MAC
    std::optional<std::string> reply{};          // answer 200 with this JSON, sealed as usual
};

// One item as the server keeps it.
struct FakeVaultItem {
    std::string uuid;                       // written as given
    std::string overviewJSON = "{}";        // the decrypted overview
    std::string detailsJSON = "{}";         // the decrypted details
    std::string templateUuid = "001";
    std::int64_t itemVersion = 1;
    std::optional<std::string> trashed{};   // "N", "Y" or "D"; none: no member
    std::int64_t faveIndex = 0;
    std::optional<std::string> createdAt{};
    std::optional<std::string> updatedAt{};
    bool detailsInPage = true;              // false: the page entry has no encDetails
};

// One access entry of a vault: the vault key wrapped for a keyset.
struct FakeVaultAccess {
    std::int64_t acl = 0x20;
    std::optional<std::string> vaultUuid{};  // written as given when set
    std::size_t keyset = 0;                  // index in opening order
    bool malformed = false;                  // "acl" written as a text
};

struct FakeVaultEntry {
    std::string uuid;  // 26 characters
    std::string name;
    std::vector<FakeVaultAccess> access;
    std::vector<FakeVaultItem> items{};  // put in this order
};

class FakeVault {
public:
    struct Options {
        std::string signInAddress = "velthor-test.1password.com";
        // The sign-in address becomes "<signInAddress>:<port>" once the server
        // listens (the certificate names signInAddress alone): for clients that
        // reach the server by its name, without a resolver of their own.
        bool signInAddressWithPort = false;
        std::string email = "Robot.Account@Example.com";
        // The e-mail the account's SRP identity was made from, when it is not
        // `email` in ASCII lower case (an address with non-ASCII characters,
        // given in its lower-case compatibility decomposition).
        std::optional<std::string> identityEmail{};
        bool deviceRegistered = false;
        std::size_t keysetCount = 3;
        // Positions in the reply, by opening order; default: reversed.
        std::vector<std::size_t> keysetReplyOrder{};
        std::vector<FakeVaultEntry> vaults{};
        std::size_t pageSize = 100;  // changes per item page
    };

    FakeVault();
    explicit FakeVault(Options options);
    ~FakeVault();
    FakeVault(const FakeVault&) = delete;
    FakeVault& operator=(const FakeVault&) = delete;

    std::uint16_t port() const noexcept;
    const std::string& certificateAuthorityPEM() const noexcept;
    const std::string& signInAddress() const noexcept;

    // The account's service-account token: "ops_" + base64url(JSON).
    std::string token() const;
    // The token's JSON text, for tests that build variants of it.
    std::string tokenJSON() const;
    static std::string tokenFromJSON(std::string_view json);

    const std::string& accountUuid() const noexcept;
    // Keyset uuids in opening order; the vault key kid of a vault.
    std::vector<std::string> keysetUuids() const;
    std::string vaultKeyKid(std::string_view vaultUuid) const;

    // Item changes, each at the vault's next content version.
    void putItem(std::string_view vaultUuid, FakeVaultItem item);
    void removeItem(std::string_view vaultUuid, std::string_view itemUuid);
    std::int64_t contentVersion(std::string_view vaultUuid) const;
    void setPageSize(std::size_t pageSize);
    // The page entry of `item` (JSON text, envelopes under the vault's key),
    // for tests that answer pages of their own through VaultFault::reply.
    std::string itemEntryJSON(std::string_view vaultUuid, const FakeVaultItem& item) const;

    void addFault(VaultFault fault);
    std::vector<FakeVaultRequest> requests() const;
    // Paths (targets) of the received requests, in order.
    std::vector<std::string> targets() const;
    std::size_t registeredDevices() const;

    struct Server;

private:
    std::unique_ptr<Server> server_;
};

}  // namespace velthor::testing
