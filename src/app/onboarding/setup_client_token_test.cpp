// The live setup client's token endpoints reach the token client installed
// under "serviceAccountToken" and pass its failures on unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/clients/app_token_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "platform/async/test_loop.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::app::onboarding {
namespace {
namespace setup_client_token_test {

// Puts a fake token client in a test dependency scope, then drives the live setup client on the
// loop, so the recorded calls show which token endpoint each setup endpoint reached and in what
// order.
TEST(SetupClientTokenTest, TheLiveTokenEndpointsUseTheInstalledTokenClient) {
    platform::async::TestLoop loop;
    std::vector<std::string> calls;
    protocol::ServiceAccountTokenClient tokens = protocol::ServiceAccountTokenClient::unimplemented();
    tokens.replace = [&](base::SecretBytes token) -> asio::awaitable<void> {
        calls.push_back("replace " + std::string(token.view()));
        // The call is recorded before the refusal, so a refused token still shows up in the list.
        if (token.view() == "ops_refused") {
            throw protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::invalidToken);
        }
        // A co_return makes the lambda a coroutine; without one its body would return no
        // awaitable.
        co_return;
    };
    tokens.remove = [&]() -> asio::awaitable<void> {
        calls.push_back("remove");
        co_return;
    };
    store::DependencyValues values(store::DependencyContext::test);
    values.set<clients::ServiceAccountTokenKey>(tokens);
    const store::DependencyScope scope(values);

    // The scope is open before the live client is made and stays open through the runs.
    const RealmSetupClient setup = RealmSetupClient::liveValue();
    loop.run(setup.importToken(base::SecretBytes(std::string_view("ops_saved"))));
    loop.run(setup.removeToken());
    try {
        loop.run(setup.importToken(base::SecretBytes(std::string_view("ops_refused"))));
        ADD_FAILURE() << "no failure";
    } catch (const protocol::ServiceAccountTokenError& error) {
        // The fake's code must arrive under the same exception type.
        EXPECT_EQ(error.code(), protocol::ServiceAccountTokenErrorCode::invalidToken);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"replace ops_saved", "remove", "replace ops_refused"}));
}

}  // namespace setup_client_token_test
}  // namespace
}  // namespace velthor::app::onboarding
