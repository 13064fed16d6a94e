/*
 * Seals and opens NaCl boxes through the crypto layer and translates its errors into those of the
 * transport. Calls that take two keys run through boxOperation and calls with a derived key
 * through keyedOperation; both check key lengths and then run the given operation inside
 * mappingCryptoErrors. The length checks have to stay in front, since the translation reads a
 * later invalidKey as an all-zero secret and not as a wrong length.
 */
#include "fernhop/keys/nacl_box.hpp"

#include "crypto/error.hpp"
#include "crypto/nacl_box.hpp"
#include "crypto/random.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace {

// The key lengths are checked here; the crypto layer then derives the shared
// key before it looks at the nonce, so its remaining failures map one to one:
// invalidKey can only be an all-zero X25519 secret, invalidNonce the nonce,
// authenticationFailed the tag.
template <typename Operation>
auto mappingCryptoErrors(Operation&& operation) {
    try {
        return operation();
    } catch (const crypto::CryptoError& error) {
        switch (error.code()) {
            case crypto::CryptoErrorCode::invalidKey:
                // This case has a different type from the other two, which lets a caller tell a
                // low-order peer key from a key of the wrong length, reported as TransportError.
                throw FernhopCrypto::Error(FernhopCrypto::Error::Code::invalidKey);
            case crypto::CryptoErrorCode::invalidNonce:
                throw TransportError(TransportError::Code::invalidNonce);
            case crypto::CryptoErrorCode::authenticationFailed:
                throw TransportError(TransportError::Code::authenticationFailed);
            default:
                // Rethrows the caught error itself, with its type and code unchanged.
                throw;
        }
    }
}

template <typename Operation>
auto boxOperation(ByteView publicKey, ByteView privateKey, Operation&& operation) {
    // The operation runs only after both lengths fit, so a wrong key never reaches the crypto
    // layer.
    if (publicKey.size() != NaClBox::keySize) throw TransportError(TransportError::Code::invalidKey);
    if (privateKey.size() != NaClBox::keySize) throw TransportError(TransportError::Code::invalidKey);
    return mappingCryptoErrors(std::forward<Operation>(operation));
}

template <typename Operation>
auto keyedOperation(const base::SecretBytes& sharedKey, Operation&& operation) {
    if (sharedKey.size() != NaClBox::keySize) throw TransportError(TransportError::Code::invalidKey);
    return mappingCryptoErrors(std::forward<Operation>(operation));
}

}  // namespace

Bytes NaClBox::seal(ByteView message, ByteView nonce, ByteView publicKey, ByteView privateKey) {
    return boxOperation(publicKey, privateKey,
                        [&] { return crypto::naclBoxSeal(message, nonce, publicKey, privateKey); });
}

Bytes NaClBox::open(ByteView box, ByteView nonce, ByteView publicKey, ByteView privateKey) {
    // Comes before the key checks: a 15-byte box gives authenticationFailed even when a key is
    // wrong too.
    if (box.size() < tagSize) throw TransportError(TransportError::Code::authenticationFailed);
    return boxOperation(publicKey, privateKey, [&] {
        const auto message = crypto::naclBoxOpen(box, nonce, publicKey, privateKey);
        // The opened message is copied into plain Bytes, the return type shared by all box calls
        // except sharedKey.
        return Bytes(message.begin(), message.end());
    });
}

base::SecretBytes NaClBox::sharedKey(ByteView publicKey, ByteView privateKey) {
    // The result stays in SecretBytes, the form that sealWithKey and openWithKey take.
    return boxOperation(publicKey, privateKey, [&] { return crypto::naclBoxKey(publicKey, privateKey); });
}

Bytes NaClBox::sealWithKey(ByteView message, ByteView nonce, const base::SecretBytes& sharedKey) {
    return keyedOperation(sharedKey, [&] { return crypto::naclBoxSealWithKey(message, nonce, sharedKey.span()); });
}

Bytes NaClBox::openWithKey(ByteView box, ByteView nonce, const base::SecretBytes& sharedKey) {
    if (box.size() < tagSize) throw TransportError(TransportError::Code::authenticationFailed);
    return keyedOperation(sharedKey, [&] {
        const auto message = crypto::naclBoxOpenWithKey(box, nonce, sharedKey.span());
        return Bytes(message.begin(), message.end());
    });
}

Bytes NaClBox::publicKey(ByteView privateKey) {
    // Checked here so that a wrong length raises TransportError; left to FernhopCrypto, it would
    // raise that type's own invalidKey.
    if (privateKey.size() != keySize) throw TransportError(TransportError::Code::invalidKey);
    return FernhopCrypto::x25519PublicKey(privateKey);
}

Bytes NaClBox::randomBytes(std::size_t count) {
    // The count is unsigned, so there is no negative case to refuse as in
    // FernhopCrypto::randomBytes.
    return crypto::randomBytes(count);
}

}  // namespace velthor::fernhop
