/*
 * Converts between byte strings and OpenSSL numbers; where a function takes a code, a failed
 * OpenSSL call is thrown as that code.
 */
#include "crypto/core_crypto_openssl.hpp"

namespace velthor::crypto::ossl {

base::SecretBignumPtr newBignum(CoreCryptoErrorCode code) {
    base::SecretBignumPtr n(BN_new());
    require(n != nullptr, code);
    // Set while the number is still empty, so a value loaded later is flagged from the start.
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

base::BnCtxPtr newContext(CoreCryptoErrorCode code) {
    base::BnCtxPtr context(BN_CTX_new());
    require(context != nullptr, code);
    return context;
}

base::SecretBignumPtr fromBytes(ByteView bytes, CoreCryptoErrorCode code) {
    base::SecretBignumPtr n = newBignum(code);
    require(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get()) != nullptr, code);
    return n;
}

Bytes toBytes(const BIGNUM* n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    if (!out.empty()) BN_bn2bin(n, out.data());
    return out;
}

SecretBytes toSecretBytes(const BIGNUM* n) {
    SecretBytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    if (!out.empty()) BN_bn2bin(n, out.data());
    return out;
}

SecretBytes toPaddedBytes(const BIGNUM* n, std::size_t length, CoreCryptoErrorCode code) {
    SecretBytes out(length);
    // The call returns -1 when n needs more than length bytes. With length 4, 0x0102 becomes 00 00
    // 01 02.
    require(BN_bn2binpad(n, out.data(), static_cast<int>(length)) == static_cast<int>(length), code);
    return out;
}

}  // namespace velthor::crypto::ossl
