/*
 * Carries out a realm operation on the approving side and checks the answer on the requesting
 * side. Resolving comes first and fixes the items or the SSH scope; executing then takes that
 * resolution, reads through the vault access and returns items, a signature or the key. Validation
 * takes the response and passes approved SSH answers to a native function, using the same call
 * encoding as signing. The functions share no state, so everything they need comes in as
 * arguments. The presentation receipt is a separate path that runs from the stored request to the
 * broker.
 */
#include "core/runtime/realm_session_effects.hpp"

#include "core/runtime/approved_items.hpp"
#include "core/runtime/delivered_items.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "identity/errors.hpp"
#include "identity/relay_publication.hpp"
#include "platform/async/continuation.hpp"
#include "realm_presentation/broker_client.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

namespace {

// The approving side's checks share this one code, so a caller cannot tell from it which check
// failed. Because of [[noreturn]], code after a failed check may rely on the condition it tested.
[[noreturn]] void refuse() { throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken); }

// The stored key must be the requested one: the blob of its public key text
// equal to the request's key blob.
void requireRequestedKey(const identity::RealmOperation::SSHSign& request,
                         const core::vault::OnePasswordSSHMaterial& key) {
    const auto identity = core::ssh::sshIdentityFromPublicKeyText(key.publicKey, std::string());
    // The parse result is empty for text such as "ssh-ed25519" with no blob, so it is tested
    // before the blob is read.
    if (!identity || identity->blob != request.publicKey) {
        refuse();
    }
}

}  // namespace

std::uint32_t realmSSHFlags(std::int64_t flags) {
    // The range is tested on the 64-bit value because the cast would wrap: 4294967296 would turn
    // into 0 and -1 into 4294967295, and the key would sign with flags nobody asked for.
    if (flags < 0 || flags > static_cast<std::int64_t>(UINT32_MAX)) {
        refuse();
    }
    return static_cast<std::uint32_t>(flags);
}

core::approval::RealmProtectedResult signWithSSHKey(const identity::RealmOperation::SSHSign& request,
                                          const core::vault::OnePasswordSSHMaterial& key, bool reuseRequested,
                                          const core::ssh::NativeFunction& ssh) {
    // Both checks come before the reuse branch, so an exported key must match the request too, and
    // bad flags are refused even though an export does not use them.
    requireRequestedKey(request, key);
    const std::uint32_t flags = realmSSHFlags(request.flags);
    if (reuseRequested) {
        if (!request.allowExport) {
            refuse();
        }
        // `key` is borrowed as const, so the result gets its own clone of the private key.
        return core::approval::RealmProtectedResult{identity::RealmResultKind::sshKey, key.privateKey.clone()};
    }
    core::ssh::NativeSSHCall call;
    call.op = core::ssh::NativeSSHOperation::sign;
    // span() borrows the private key's bytes, so `key` must stay alive until encodeNativeSSHCall
    // has built the message.
    call.privateKey = key.privateKey.span();
    call.publicKey = request.publicKey;
    call.payload = request.input;
    call.flags = flags;
    const SecretBytes message = core::ssh::encodeNativeSSHCall(call);
    return core::approval::RealmProtectedResult{identity::RealmResultKind::sshSignature, ssh(message.span())};
}

asio::awaitable<core::approval::RealmResolution> resolveRealmOperation(std::shared_ptr<RealmVaultAccess> vault,
                                                             identity::RealmOperation operation,
                                                             std::vector<schema::RealmItemSelection> selections) {
    // The user's selections matter for item access alone; an SSH request names its scope itself,
    // and they are dropped.
    if (const auto* sign = operation.asSSHSign()) {
        schema::RealmScope resolved = co_await vault->resolve(sign->scope);
        co_return core::approval::RealmResolution::ssh(std::move(resolved));
    }
    // Whatever is not an SSH sign is taken to be an access here, so asAccess() is dereferenced
    // without a test.
    std::vector<schema::RealmAccess> accesses = operation.asAccess()->accesses;
    auto resolved = co_await resolveItemAccess(std::move(accesses), std::move(selections), vault);
    co_return core::approval::RealmResolution::access(std::move(resolved));
}

asio::awaitable<core::approval::RealmProtectedResult> executeRealmOperation(std::shared_ptr<RealmVaultAccess> vault,
                                                                  core::ssh::NativeFunction ssh,
                                                                  identity::RealmOperation operation,
                                                                  core::approval::RealmResolution resolution,
                                                                  std::optional<std::int64_t> reuseSeconds) {
    // Both sides are tested, so an access operation paired with an SSH resolution falls through to
    // the refusal below, where asSSHSign() yields null.
    if (operation.asAccess() && resolution.asAccess()) {
        co_return co_await readApprovedItems(resolution.asAccess()->accesses, vault);
    }
    const auto* sign = operation.asSSHSign();
    const auto* scope = resolution.asSSH();
    if (sign == nullptr || scope == nullptr) {
        refuse();
    }
    // The key is read by the resolved scope, not by the one in the request.
    const core::vault::OnePasswordSSHMaterial key = co_await vault->readSSH(scope->scope);
    // Just the presence of reuseSeconds counts: a value of 0 still asks for the key itself, and
    // the duration is not used here.
    co_return signWithSSHKey(*sign, key, reuseSeconds.has_value(), ssh);
}

void validateRealmResponse(const identity::RealmOperation& operation, const identity::VerifiedRealmResponse& response,
                           const core::ssh::NativeFunction& ssh) {
    // This test comes before the flags are looked at, so a denied answer passes even when the
    // request's flags are out of range.
    if (response.outcome != identity::RealmOutcome::approved) {
        return;
    }
    if (operation.asAccess()) {
        // The order matters: `resolved` must be known to hold a list before the last condition
        // dereferences it.
        if (response.resultKind != identity::RealmResultKind::items || !response.resolved ||
            !deliveredItemsMatch(response.result.span(), *response.resolved)) {
            throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidReply);
        }
        return;
    }
    const auto& sign = *operation.asSSHSign();
    core::ssh::NativeSSHCall call;
    call.flags = realmSSHFlags(sign.flags);
    call.publicKey = sign.publicKey;
    call.payload = sign.input;
    // Verify is the default, so an approved answer that carries neither key nor signature still
    // goes to the native function instead of passing unchecked.
    call.op = core::ssh::NativeSSHOperation::verify;
    if (response.resultKind == identity::RealmResultKind::sshKey) {
        call.op = core::ssh::NativeSSHOperation::checkKey;
        call.privateKey = response.result.span();
    } else if (response.resultKind == identity::RealmResultKind::sshSignature) {
        call.signature = response.result.span();
    }
    const SecretBytes message = core::ssh::encodeNativeSSHCall(call);
    (void)ssh(message.span());
}

// The shared pointers are taken by value, so the coroutine frame keeps client, broker and material
// alive across its suspensions.
asio::awaitable<void> postPresentationReceipt(std::shared_ptr<core::approval::RealmApprovalClient> approver,
                                              std::shared_ptr<const realm_presentation::RealmBrokerClient> broker,
                                              std::shared_ptr<const identity::RealmIdentityMaterial> material,
                                              base::Bytes requestID, base::Bytes digest, std::int64_t now) {
    const auto stored = co_await approver->storedRequest(std::move(requestID), std::move(digest));
    if (!stored) {
        throw schema::RealmRequestError::unavailable();
    }
    Bytes receipt = identity::VelthorIdentity::createRealmReceipt(stored->request, stored->publicationDigest,
                                                                  material->routingCredential, material->signer,
                                                                  material->root, now);
    // Cancellation is checked after the receipt is made and just before the post, so a caller
    // already cancelled by then sends nothing.
    co_await platform::async::throwIfCancelled();
    co_await broker->receipt(std::move(receipt));
}

}  // namespace velthor::core::runtime
