/*
 * Builds and inspects realm operations, checks that a cancellation fits a request, and reads the
 * clear header of a sealed reply. An operation is a two-way variant, so the queries here test for
 * one alternative and take the other as the remaining case.
 */
#include "identity/protocol_values.hpp"

#include <algorithm>

#include "identity/credentials.hpp"

namespace velthor::identity {

RealmOperation RealmOperation::access(std::vector<RealmAccess> accesses) {
    return RealmOperation(Access{std::move(accesses)});
}

RealmOperation RealmOperation::sshSign(RealmScope scope, Bytes publicKey, Bytes input, std::int64_t flags,
                                       bool allowExport) {
    return RealmOperation(SSHSign{std::move(scope), std::move(publicKey), std::move(input), flags, allowExport});
}

std::string_view RealmOperation::kind() const noexcept { return asAccess() != nullptr ? "access" : "ssh_sign"; }

bool RealmOperation::containsWriteAccess() const noexcept {
    const Access* access = asAccess();
    if (access == nullptr) return false;
    // An empty access list gives false.
    return std::any_of(access->accesses.begin(), access->accesses.end(),
                       [](const RealmAccess& entry) { return entry.permission == RealmPermission::write; });
}

std::optional<RealmScope> RealmOperation::sshScope() const {
    if (const SSHSign* ssh = asSSHSign()) return ssh->scope;
    return std::nullopt;
}

bool RealmCancellation::matches(const VerifiedRealmRequest& request) const {
    if (requestID_ != request.input.requestID) return false;
    if (requestDigest_ != request.digest) return false;
    if (expiresAt_ != request.input.expiresAt) return false;
    // The credential is the approver's own, tested against the operation that the requester asked
    // for.
    return VelthorIdentity::realmCredentialPermits(authority_, request.input.operation, RealmRole::approver);
}

RealmReplyEnvelope::RealmReplyEnvelope(Bytes bytes) {
    // The size test also guards the first byte and the 33 header bytes read below. The minimum of
    // 115 is 1 + 32 + 65 + 16 and one byte of ciphertext.
    if (bytes.size() < minimumBytes || bytes.size() > maximumBytes || bytes[0] != 3) throwInvalidToken();
    // The id is copied out before bytes is moved from.
    requestID_.assign(bytes.begin() + 1, bytes.begin() + 33);
    bytes_ = std::move(bytes);
}

RealmReplyKey::RealmReplyKey() : key_(crypto::P256PrivateKey::generate()) {}

Bytes RealmReplyKey::publicKey() const {
    const auto x963 = key_.publicKey().x963();
    return Bytes(x963.begin(), x963.end());
}

}  // namespace velthor::identity
