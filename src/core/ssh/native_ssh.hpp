#pragma once
// The realm side's way to the crypto archive: the holder of the two native
// functions (SRP and SSH), the message of the SSH function and the archive's
// C interface wrapped as those functions.
//
// The core never parses SSH keys or makes SSH signatures itself. A call encodes
// one NativeSSHCall as JSON into a wiping buffer (it may hold a private key),
// copies the installed function under the lock, calls it outside the lock and
// drops the buffer. Until the core installs the archive's functions, every call
// fails with RealmRequestError::unavailable without looking at its input.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::core::ssh {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

// Bytes in, bytes out; may fail; callable from any thread.
using NativeFunction = std::function<SecretBytes(ByteView)>;

// Always fails with RealmRequestError::unavailable.
SecretBytes unavailableNativeFunction(ByteView request);

enum class NativeSSHOperation { sign, checkKey, verify };

// One message of the SSH function. The members only view the caller's bytes, so
// a private key is never copied into the message itself.
//   sign       privateKey, publicKey, payload, flags -> the signature blob
//   check_key  privateKey, publicKey (payload and flags unused) -> the byte 1
//   verify     publicKey, payload, flags, signature -> the byte 1
struct NativeSSHCall {
    NativeSSHOperation op = NativeSSHOperation::sign;
    std::optional<ByteView> privateKey;  // "privateKey", left out when absent
    ByteView publicKey;
    ByteView payload;
    std::uint32_t flags = 0;
    std::optional<ByteView> signature;  // "signature", left out when absent
};

// "sign", "check_key", "verify".
std::string_view nativeSSHOperationText(NativeSSHOperation op) noexcept;

// The call's JSON in a wiping buffer: one object with "op", "publicKey",
// "payload", "flags" and the present optionals, bytes as padded standard
// base64, nothing else. The archive's strict reader accepts it.
SecretBytes encodeNativeSSHCall(const NativeSSHCall& call);

class RealmNativeCryptoProvider {
public:
    struct Functions {
        NativeFunction srp;
        NativeFunction ssh;
    };

    // Both functions unavailable.
    RealmNativeCryptoProvider();
    RealmNativeCryptoProvider(const RealmNativeCryptoProvider&) = delete;
    RealmNativeCryptoProvider& operator=(const RealmNativeCryptoProvider&) = delete;

    // Replaces both functions together, under the lock.
    void install(Functions functions);

    // Encodes the call, copies the SSH function under the lock and calls it
    // outside the lock. Its output, or its failure unchanged.
    SecretBytes callSSH(const NativeSSHCall& call) const;
    // The SRP function, copied under the lock, for the 1Password sign-in.
    NativeFunction srp() const;
    // The SSH function, copied under the lock, for callers that bring the
    // request bytes themselves.
    NativeFunction sshFunction() const;

private:

    mutable std::mutex mutex_;
    Functions functions_;
};

// One call into a C interface of the archive's form: (request, request length,
// address of the output pointer, address of the output length) -> result, and
// the release of an output (null accepted).
struct CryptoBridgeCalls {
    std::int32_t (*call)(const std::uint8_t* request, std::int64_t requestLength, std::uint8_t** output,
                         std::int64_t* outputLength);
    void (*release)(void* output);
};

// The largest output a bridge call may answer.
inline constexpr std::size_t maximumCryptoBridgeOutput = 16'384;

// The bridge call, in this order: output pointer null and length 0; the call;
// success needs result 0, a non-null output and a length of 1 to 16,384 bytes,
// and answers a copy. Otherwise RealmRequestError::unavailable (the archive's
// error text is never read). The output is wiped (when it has a length) and
// released in every case, a null one included.
SecretBytes runCryptoBridge(ByteView request, const CryptoBridgeCalls& calls);

// The archive's functions as the core installs them: runCryptoBridge over
// VelthorCryptoRealmSSH (VelthorCryptoSRP) and VelthorCryptoFree.
SecretBytes cryptoBridgeSSH(ByteView request);
SecretBytes cryptoBridgeSRP(ByteView request);
RealmNativeCryptoProvider::Functions cryptoBridgeFunctions();

}  // namespace velthor::core::ssh
