#pragma once
// ServiceAccountTokenClient: the service-account token of the realm enrolled
// right now, as a value of four operations. The core's live value reads and
// writes its token store (core/runtime/service_account_token_client.hpp); the
// app's goes through the core's "token" domain (app/clients/app_token_client.hpp).
//
// unimplemented() is the value for tests that must not reach the token: every
// operation throws UnimplementedTokenOperation naming itself.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/secret_bytes.hpp"

namespace velthor::protocol {

namespace asio = boost::asio;
using base::SecretBytes;

struct ServiceAccountTokenClient {
    // The realm text of the enrollment in force, or none.
    using EnrolledRealm = std::function<asio::awaitable<std::optional<std::string>>()>;

    std::function<asio::awaitable<void>()> remove;
    std::function<asio::awaitable<bool>()> isPresent;
    std::function<asio::awaitable<SecretBytes>()> load;
    std::function<asio::awaitable<void>(SecretBytes token)> replace;

    static ServiceAccountTokenClient unimplemented();
};

class UnimplementedTokenOperation : public std::logic_error {
public:
    // "Unimplemented: 'ServiceAccountTokenClient.<operation>'"
    explicit UnimplementedTokenOperation(const std::string& operation);
};

}  // namespace velthor::protocol
