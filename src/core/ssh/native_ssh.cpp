/*
 * Encodes SSH calls as JSON, keeps the two installed native functions behind a mutex, and adapts
 * the archive's C calls to them. callSSH encodes the call, fetches the current function and runs
 * it on the message. With cryptoBridgeFunctions installed, that function ends in runCryptoBridge,
 * which turns the raw C output into a SecretBytes or an unavailable error. The encoder computes
 * the full message length first, because its buffer does not grow while it is written.
 */
#include "core/ssh/native_ssh.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "base/base64.hpp"
#include "core/archive/velthor_core_crypto.h"
#include "schema/failures.hpp"

namespace velthor::core::ssh {

namespace {

// Appends to a buffer of fixed capacity without checking bounds, so the capacity must cover
// everything written. Text goes in unescaped, so callers may pass only text that needs no JSON
// escaping.
class Writer {
public:
    explicit Writer(std::size_t capacity) : buffer_(capacity) {}

    void text(std::string_view value) {
        std::memcpy(buffer_.data() + size_, value.data(), value.size());
        size_ += value.size();
    }
    // Starts with a comma, so another member has to come before it; "op" always does. The base64
    // is written straight into the wiping buffer, which leaves no second copy of a private key in
    // an ordinary string.
    void bytes(std::string_view key, ByteView value) {
        text(",\"");
        text(key);
        text("\":\"");
        base::encodeBase64Into(value, base::Base64Form::standardPadded, reinterpret_cast<char*>(buffer_.data() + size_));
        size_ += base::base64Length(value.size(), base::Base64Form::standardPadded);
        text("\"");
    }
    // Cuts the buffer to the written length and moves it out, so a writer can finish only once.
    SecretBytes finish() {
        buffer_.resize(size_);
        return std::move(buffer_);
    }

private:
    SecretBytes buffer_;
    std::size_t size_ = 0;
};

// The 6 counts the punctuation: two characters before the key, three between key and value, one
// after. A 32-byte publicKey takes 9 + 6 + 44 = 59.
std::size_t memberLength(std::string_view key, ByteView value) {
    return key.size() + 6 + base::base64Length(value.size(), base::Base64Form::standardPadded);
}

}  // namespace

SecretBytes unavailableNativeFunction(ByteView) { throw schema::RealmRequestError::unavailable(); }

std::string_view nativeSSHOperationText(NativeSSHOperation op) noexcept {
    switch (op) {
        case NativeSSHOperation::sign: return "sign";
        case NativeSSHOperation::checkKey: return "check_key";
        case NativeSSHOperation::verify: return "verify";
    }
    return "sign";
}

SecretBytes encodeNativeSSHCall(const NativeSSHCall& call) {
    const std::string_view op = nativeSSHOperationText(call.op);
    const std::string flags = std::to_string(call.flags);
    // 8 covers the opening through the quote after the operation, 9 the flags key with its comma
    // and colon, and the last 1 the closing brace. For "sign", a 32-byte publicKey, a 3-byte
    // payload, flags 0 and no optionals this gives 8 + 4 + 59 + 17 + 9 + 1 + 1 = 99.
    std::size_t capacity = 8 + op.size() + memberLength("publicKey", call.publicKey) +
                           memberLength("payload", call.payload) + 9 + flags.size() + 1;
    // These conditions must match the ones around the writes below, or the capacity no longer
    // fits. A present but empty view counts as present and is written as an empty string.
    if (call.privateKey) {
        capacity += memberLength("privateKey", *call.privateKey);
    }
    if (call.signature) {
        capacity += memberLength("signature", *call.signature);
    }
    Writer writer(capacity);
    writer.text("{\"op\":\"");
    writer.text(op);
    writer.text("\"");
    if (call.privateKey) {
        writer.bytes("privateKey", *call.privateKey);
    }
    writer.bytes("publicKey", call.publicKey);
    writer.bytes("payload", call.payload);
    writer.text(",\"flags\":");
    writer.text(flags);
    if (call.signature) {
        writer.bytes("signature", *call.signature);
    }
    writer.text("}");
    return writer.finish();
}

RealmNativeCryptoProvider::RealmNativeCryptoProvider()
    : functions_{.srp = unavailableNativeFunction, .ssh = unavailableNativeFunction} {}

void RealmNativeCryptoProvider::install(Functions functions) {
    std::lock_guard lock(mutex_);
    functions_ = std::move(functions);
}

NativeFunction RealmNativeCryptoProvider::sshFunction() const {
    std::lock_guard lock(mutex_);
    return functions_.ssh;
}

NativeFunction RealmNativeCryptoProvider::srp() const {
    std::lock_guard lock(mutex_);
    return functions_.srp;
}

// The function gets only a view, so the message must live until it returns. An install during the
// call does not affect it, since the copy taken here keeps running.
SecretBytes RealmNativeCryptoProvider::callSSH(const NativeSSHCall& call) const {
    const SecretBytes message = encodeNativeSSHCall(call);
    const NativeFunction function = sshFunction();
    return function(message.span());
}

SecretBytes runCryptoBridge(ByteView request, const CryptoBridgeCalls& calls) {
    // Keeps the cast to a signed length from overflowing. Nothing has been allocated yet, so there
    // is nothing to release.
    if (request.size() > static_cast<std::size_t>(std::numeric_limits<int64_t>::max())) {
        throw schema::RealmRequestError::unavailable();
    }
    uint8_t* output = nullptr;
    int64_t length = 0;
    const int32_t result = calls.call(request.data(), static_cast<int64_t>(request.size()), &output, &length);
    SecretBytes copy;
    const bool usable = result == 0 && output != nullptr && length > 0 &&
                        static_cast<std::uint64_t>(length) <= maximumCryptoBridgeOutput;
    if (usable) {
        copy = SecretBytes(output, static_cast<std::size_t>(length));
    }
    // Does not depend on `usable`: a refused output, such as 32 bytes with result 1 or 16,385
    // bytes with result 0, is wiped over its full length too.
    if (output != nullptr && length > 0) {
        base::secureWipe(output, static_cast<std::size_t>(length));
    }
    calls.release(output);
    // The throw waits until after the release, so a refused output is not leaked.
    if (!usable) {
        throw schema::RealmRequestError::unavailable();
    }
    return copy;
}

SecretBytes cryptoBridgeSSH(ByteView request) {
    return runCryptoBridge(request, {VelthorCryptoRealmSSH, VelthorCryptoFree});
}

SecretBytes cryptoBridgeSRP(ByteView request) { return runCryptoBridge(request, {VelthorCryptoSRP, VelthorCryptoFree}); }

RealmNativeCryptoProvider::Functions cryptoBridgeFunctions() {
    return {.srp = cryptoBridgeSRP, .ssh = cryptoBridgeSSH};
}

}  // namespace velthor::core::ssh
