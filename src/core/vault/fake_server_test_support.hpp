#pragma once
// Test support of the 1Password client tests that talk to the server stand-in
// over loopback TLS: the srp function as the core host installs it, the
// client's options with every name resolved to the stand-in, and a fixture
// that runs tasks on the test's own thread and makes readers whose token loads
// are counted and can be held.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/vault/onepassword_reader.hpp"
#include "core/vault/testing/loopback_client.hpp"
#include "core/vault/transport.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/vault/fake_vault.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::vault::testing {

namespace async = platform::async;
using velthor::testing::FakeVault;

class FakeServerTest : public ::testing::Test {
protected:
    explicit FakeServerTest(FakeVault::Options options)
        : vault(std::move(options)),
          client(std::make_shared<http::HTTPClient>(continuous, http::TestTrustAnchors{vault.certificateAuthorityPEM()},
                                                    loopbackOptions(vault.port()))),
          transport(httpTransport(client)) {}

    template <class F>
    auto run(F body) {
        auto task = async::spawn(context.get_executor(), std::move(body));
        return velthor::testing::finishTask(context, task);
    }
    template <class T>
    T finish(async::Task<T>& task) {
        return velthor::testing::finishTask(context, task);
    }
    // Runs the loop until `done()` holds (or the guard of drive.hpp ends it).
    template <class Done>
    void runUntil(Done done) {
        EXPECT_TRUE(velthor::testing::runUntil(context, done));
    }

    // A reader of the stand-in's token. While `holdToken` is set, each token
    // load waits (cancellably, unless `holdPastCancel` is set too) until the
    // test resumes `heldToken`.
    std::shared_ptr<OnePasswordReader> makeReader() {
        auto load = [this]() -> asio::awaitable<SecretBytes> {
            ++tokenLoads;
            if (holdToken) {
                auto keep = [this](async::Continuation<void> resume) { heldToken = std::move(resume); };
                if (holdPastCancel) {
                    co_await async::withContinuation<void>(keep);
                } else {
                    co_await async::withCancellableContinuation<void>(keep);
                }
            }
            co_return SecretBytes(std::string_view(vault.token()));
        };
        return OnePasswordReader::create(context.get_executor(),
                                         {.loadToken = load, .srp = bridgeSRP, .transport = transport});
    }

    // Paths of the received requests that start with `prefix`, in order.
    std::vector<std::string> targets(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& target : vault.targets()) {
            if (target.starts_with(prefix)) {
                out.push_back(target);
            }
        }
        return out;
    }
    std::size_t signIns() const { return targets("/api/v2/auth/complete").size(); }

    FakeVault vault;
    asio::io_context context;
    async::ContinuousClock continuous;
    std::shared_ptr<http::HTTPClient> client;
    NativeTransport transport;
    int tokenLoads = 0;
    bool holdToken = false;
    bool holdPastCancel = false;
    async::Continuation<void> heldToken;
};

}  // namespace velthor::core::vault::testing
