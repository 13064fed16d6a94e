#pragma once
// The realm log ("realm" category) and the typed errors whose case it writes.

#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "http/types.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"
#include "platform/logger.hpp"
#include "schema/failures.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::realm_presentation {

// The typed errors of the realm path: tokens, keys, codecs and the broker.
inline void describeRealmErrorCodes() {
    platform::describeCodesOf<identity::RealmProtocolError, identity::VelthorIdentityError, biscuit::BiscuitError,
                              crypto::CryptoError, schema::RealmRequestError, http::HTTPError>();
}

inline const platform::Logger& realmLog() {
    static const platform::Logger logger = [] {
        describeRealmErrorCodes();
        return platform::Logger(platform::kLogCategoryRealm);
    }();
    return logger;
}

// A packet, token or record that does not open: the failures of its checks.
using RealmCheckErrors = platform::OneOf<identity::RealmProtocolError, identity::VelthorIdentityError,
                                         biscuit::BiscuitError, crypto::CryptoError, schema::JsonDecodingError>;

// A broker or store that does not answer.
using RealmServiceErrors = platform::OneOf<schema::RealmRequestError, http::HTTPError>;

}  // namespace velthor::realm_presentation
