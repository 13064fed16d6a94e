/*
 * Reads a 32-byte id or digest from base64url text and accepts it only if encoding the bytes again
 * gives the same text, which rules out a second spelling of the same bytes.
 */
#include "protocol/request_digest.hpp"

#include "base/base64.hpp"
#include "identity/approval_request.hpp"
#include "realm_presentation/core_log.hpp"

namespace velthor::protocol {

namespace {

constexpr std::size_t digestBytes = 32;

}  // namespace

std::optional<base::Bytes> decodeRequestDigest(std::string_view text) {
    using base::Bytes;
    const Bytes bytes = platform::recoverFrom<realm_presentation::RealmCheckErrors>(
        realm_presentation::coreLog(), "request digest text", Bytes(), [text] { return identity::VelthorIdentity::realmPushToken(text); });
    // Empty bytes, the fallback passed above, fail the size check.
    if (bytes.size() != digestBytes || base::encodeBase64URL(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace velthor::protocol
