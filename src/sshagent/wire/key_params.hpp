#pragma once
// OSSL_PARAM lists whose number buffers are wiped, from which OpenSSL keys are
// built: the private keys of the core's key archive and the public keys that
// signatures are checked against. Every failure is keyAccessFailed.

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <vector>

#include "crypto/core_crypto_openssl.hpp"

namespace velthor::sshagent::wire {

class Params {
public:
    void number(const char* key, const BIGNUM* value) {
        const int size = std::max(BN_num_bytes(value), 1);
        base::SecretBytes buffer(static_cast<std::size_t>(size));
        require(BN_bn2nativepad(value, buffer.data(), size) == size);
        params_.push_back(OSSL_PARAM_construct_BN(key, buffer.data(), buffer.size()));
        buffers_.push_back(std::move(buffer));
    }
    void text(const char* key, const char* value) {
        params_.push_back(OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0));
    }
    void octets(const char* key, ByteView value) {
        base::SecretBytes buffer(value);
        params_.push_back(OSSL_PARAM_construct_octet_string(key, buffer.data(), buffer.size()));
        buffers_.push_back(std::move(buffer));
    }
    base::EvpPkeyPtr build(const char* type, int selection) {
        params_.push_back(OSSL_PARAM_construct_end());
        const base::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
        require(context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1);
        EVP_PKEY* key = nullptr;
        require(EVP_PKEY_fromdata(context.get(), &key, selection, params_.data()) == 1 && key != nullptr);
        return base::EvpPkeyPtr(key);
    }

private:
    static void require(bool ok) { crypto::ossl::require(ok, crypto::CoreCryptoErrorCode::keyAccessFailed); }

    std::vector<base::SecretBytes> buffers_;
    std::vector<OSSL_PARAM> params_;
};

}  // namespace velthor::sshagent::wire
