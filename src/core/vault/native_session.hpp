#pragma once
// A signed-in session with 1Password's server API, and its one request
// operation.
//
// NativeSession is an actor: every operation runs on its strand and it is
// reentrant at every await (a request awaiting its reply lets other requests
// and close() run). Each authenticated request takes its MAC counter value and
// advances the counter before it awaits the transport, so two requests never
// share a value, though they may reach the server out of counter order. A reply
// that arrives after close() is refused with `locked`.
//
// request(path, body, authenticated, ignoresReply), in this order:
//  1. cancelled -> TaskCancelled; closed -> locked.
//  2. `path` is resolved as a URL reference against the origin; no URL, another
//     host or a scheme other than https -> invalidResponse, nothing sent.
//  3. GET without body, POST with one; 30 s time-out.
//  4. Headers: Accept, OP-Data-Consistency, OP-User-Agent, X-AgileBits-Client,
//     User-Agent, X-AgileBits-Session-ID (when a session ID is set).
//  5. Authenticated: MAC key, session ID and a counter below 2^32 are needed
//     (else locked, counter unchanged); the X-AgileBits-MAC header is set and the
//     counter advances; a body is sealed with the session key under the session
//     ID (no key: locked; too large: invalidResponse; the counter stays used).
//  6. Not authenticated: the body is compact JSON.
//  7. The transport's failure passes unchanged.
//  8. cancelled -> TaskCancelled; closed meanwhile -> locked.
//  9. 401/403 -> sessionRejected; any other status outside 200..299 (a redirect
//     included: it is never followed) -> invalidResponse.
// 10. A body over 10 MiB -> invalidResponse.
// 11. ignoresReply -> null. 12. Authenticated -> the reply is an envelope opened
//     with the session key under the session ID. 13. Else the body is JSON.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vault/envelope.hpp"
#include "core/vault/native_value.hpp"
#include "core/vault/service_token.hpp"
#include "core/vault/vault_sync.hpp"
#include "http/types.hpp"
#include "platform/async/actor.hpp"
#include "schema/scope.hpp"

namespace velthor::core::vault {

namespace asio = boost::asio;

// One HTTP exchange: the reply body and status as received (redirects not
// followed). Its failures reach the caller of request() unchanged.
using NativeTransport = std::function<asio::awaitable<http::HTTPResult>(http::HTTPRequest)>;

// The account with its vaults and its user, which both the keyset loading and
// the item lookups read.
inline constexpr std::string_view kAccountPath = "/api/v1/account?attrs=vaults,me";

// One SRP step of the crypto bridge: JSON request in, JSON answer out; may fail.
using SRPFunction = std::function<SecretBytes(ByteView)>;

// The request MAC state of a session and its one step.
struct RequestAuthentication {
    std::optional<std::string> sessionID;
    std::optional<SecretBytes> macKey;
    std::int64_t counter = 1;
};

// The MAC input text: session ID|method|host path?query|v1|counter.
std::string requestMACInput(std::string_view sessionID, std::string_view method, const http::URL& url,
                            std::int64_t counter);
// "v1|<counter>|" and the first 12 bytes of HMAC-SHA256 in unpadded base64url.
std::string requestMACHeader(ByteView macKey, std::string_view sessionID, std::string_view method,
                             const http::URL& url, std::int64_t counter);
// Checks the state (locked without MAC key, session ID, or with a counter at
// 2^32 or more), builds the header value for the current counter and advances it.
std::string takeRequestMAC(RequestAuthentication& state, std::string_view method, const http::URL& url);

// "1|SDK|999999999|<device>|||Fetch API|Fetch API|darwin|<os version>|x64".
std::string opUserAgent(std::string_view deviceID);
// major.minor.patch of the running kernel, computed once per process.
const std::string& operatingSystemVersion();

class NativeSession : public platform::async::Actor,
                      public OnePasswordVaultSyncSource,
                      public std::enable_shared_from_this<NativeSession> {
public:
    // One vault of the listing: its key envelope, or the error of choosing it.
    using Granted = GrantedVault;
    using Invalid = InvalidVault;
    using VaultAccess = ReadableVault;

    // What tests and diagnostics may see of the session (no key material).
    struct Observation {
        std::int64_t counter = 0;
        bool closed = false;
        std::optional<std::string> sessionID;
        std::optional<std::string> accountID;
        bool hasSessionKey = false;
        bool hasMACKey = false;
        std::vector<std::string> aesKids;
        std::vector<std::string> rsaKids;
        std::set<std::string> loadedVaults;
    };

    // The origin is "https://" + signInAddress; a text that gives no URL is
    // invalidToken.
    static std::shared_ptr<NativeSession> create(const asio::any_io_executor& executor,
                                                 std::string_view signInAddress, std::string deviceID,
                                                 NativeTransport transport);

    asio::awaitable<NativeValue> request(std::string path, std::optional<NativeValue> body, bool authenticated,
                                         bool ignoresReply = false);

    // The SRP sign-in (see sign_in.cpp for its steps). `token` and `srp` must
    // stay alive until it returns.
    asio::awaitable<void> signIn(const ServiceToken& token, const SRPFunction& srp);

    // Keysets and vault keys (see keysets.cpp).
    asio::awaitable<void> loadKeysets();
    std::optional<NativeEnvelope> vaultKeyEnvelope(const NativeValue& vault, std::string_view vaultUUID) const;
    asio::awaitable<void> loadVaultKey(std::string vaultUUID, std::optional<NativeValue> account = std::nullopt);
    asio::awaitable<std::vector<VaultAccess>> vaultAccesses() override;

    // The vault sync source (see vault_source.cpp): a vault's summary, with its
    // key imported; one page of item changes after `since`.
    asio::awaitable<schema::VaultSummary> vaultSummary(ReadableVault vault) override;
    asio::awaitable<VaultDelta> vaultDelta(std::string vault, std::int64_t since) override;

    // Item references (see item_references.cpp): vault and item names turned
    // into lower-case identifiers; one item's decrypted details.
    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope);
    asio::awaitable<NativeValue> itemDetails(std::string vault, std::string item);

    // Forgets session ID, keys, account and loaded vaults; sends nothing. The
    // counter keeps its value.
    asio::awaitable<void> close();

    asio::awaitable<Observation> observe() const;

    const http::URL& origin() const noexcept { return origin_; }
    const std::string& deviceID() const noexcept { return deviceID_; }

    NativeSession(const asio::any_io_executor& executor, http::URL origin, std::string deviceID,
                  NativeTransport transport);

private:
    asio::awaitable<NativeValue> send(std::string path, std::optional<NativeValue> body, bool authenticated,
                                      bool ignoresReply);
    asio::awaitable<void> runSignIn(const ServiceToken& token, const SRPFunction& srp);
    asio::awaitable<void> runLoadKeysets();
    asio::awaitable<void> runLoadVaultKey(std::string vaultUUID, std::optional<NativeValue> account);
    asio::awaitable<std::vector<VaultAccess>> runVaultAccesses();
    asio::awaitable<schema::VaultSummary> runVaultSummary(ReadableVault vault);
    asio::awaitable<VaultDelta> runVaultDelta(std::string vault, std::int64_t since);
    asio::awaitable<std::string> runResolveVault(std::string name);
    asio::awaitable<std::string> runResolveItem(std::string vault, std::string name);
    asio::awaitable<NativeValue> runItemDetails(std::string vault, std::string item);
    // A GET whose reply holds "encAttrs"/"encOverview"-style envelopes to open.
    NativeValue decryptMember(const NativeValue& value, std::string_view key) const;
    void closeNow() noexcept;

    friend asio::awaitable<void> openCreatedSession(std::shared_ptr<NativeSession>, const ServiceToken&,
                                                    const SRPFunction&);

    http::URL origin_;
    std::string deviceID_;
    NativeTransport transport_;
    RequestAuthentication authentication_;
    std::optional<SecretBytes> sessionKey_;
    NativeKeyring keys_;
    std::set<std::string, std::less<>> loadedVaults_;
    bool closed_ = false;
    std::optional<std::string> accountID_;
};

// The token opening: reads the token, creates a session, signs it in and loads
// its keysets. A token that does not read (or gives no URL) is invalidToken
// with nothing sent; when the sign-in or the keyset loading fails the session
// is closed and the step's error passes unchanged. `accepted`: the sign-in
// addresses the token may name.
asio::awaitable<std::shared_ptr<NativeSession>> openSession(asio::any_io_executor executor, SecretBytes token,
                                                            SRPFunction srp, NativeTransport transport,
                                                            SignInAddresses accepted = SignInAddresses::service);

// The last two steps of the opening, on a session that nobody else holds yet:
// sign in and load the keysets; on failure close the session and pass the
// error on.
asio::awaitable<void> openCreatedSession(std::shared_ptr<NativeSession> session, const ServiceToken& token,
                                         const SRPFunction& srp);

}  // namespace velthor::core::vault
