// The stand-in's own routing rules, so that tests built on it can rely on them.

#include "fakes/broker/fake_broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "biscuit/token.hpp"
#include "crypto/p256.hpp"
#include "fakes/broker/drive.hpp"
#include "http/client.hpp"
#include "identity/base58.hpp"
#include "base/base64.hpp"

namespace velthor::testing {
namespace {

namespace http = platform::http;
namespace async = platform::async;

class FakeBrokerTest : public ::testing::Test {
protected:
    int status(const std::string& method, const std::string& path, Bytes body = {},
               std::optional<std::string> contentType = "application/octet-stream") {
        http::HTTPRequest request(*http::URL::parse(broker.origin() + path));
        request.method = method;
        request.body = std::move(body);
        if (contentType) {
            request.headers.push_back({"Content-Type", *contentType});
        }
        auto task = async::spawn(context.get_executor(), client.fetch(request));
        const http::HTTPResult result = finishTask(context, task);
        lastBody = result.body;
        return result.response.statusCode;
    }

    Bytes token(const crypto::P256PrivateKey& key) const {
        const std::vector<biscuit::Fact> facts = {biscuit::Fact{"kind", {biscuit::Term::text("test")}}};
        return biscuit::serialize(biscuit::build(facts, key));
    }

    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    std::string realm = identity::base58Encode(root.publicKey().compressed());
    FakeBroker broker;
    boost::asio::io_context context;
    async::ContinuousClock clock;
    http::HTTPClient client{clock, http::TestTrustAnchors{broker.certificateAuthorityPEM()}};
    Bytes lastBody;
};

TEST_F(FakeBrokerTest, Routes) {
    const std::string base = "/v3/realms/" + realm + "/";
    const Bytes id(32, 0xEE);
    const std::string idText = base::encodeBase64URL(id);
    const Bytes valid = token(root);

    EXPECT_EQ(status("POST", base + "requests", valid), 202);
    EXPECT_EQ(status("POST", base + "completions", valid), 204);
    EXPECT_EQ(status("POST", base + "receipts", valid), 204);
    EXPECT_EQ(status("POST", base + "members", valid), 204);
    EXPECT_EQ(broker.posts().size(), 4u);

    EXPECT_EQ(status("POST", base + "requests", token(crypto::P256PrivateKey::generate())), 401);
    EXPECT_EQ(status("POST", base + "requests", Bytes{1, 2, 3}), 401);
    EXPECT_EQ(status("POST", base + "requests", {}), 400);
    EXPECT_EQ(status("POST", base + "requests", valid, "text/plain"), 415);
    EXPECT_EQ(status("POST", base + "requests", valid, std::nullopt), 415);
    EXPECT_EQ(status("GET", base + "requests"), 405);
    EXPECT_EQ(status("POST", base + "unknown", valid), 404);
    EXPECT_EQ(status("POST", "/v3/realms/notarealm/requests", valid), 404);
    EXPECT_EQ(broker.posts().size(), 4u);

    EXPECT_EQ(status("GET", base + "requests/" + idText), 404);
    broker.putPacket(realm, id, Bytes(90, 1));
    EXPECT_EQ(status("GET", base + "requests/" + idText), 200);
    EXPECT_EQ(lastBody, Bytes(90, 1));
    EXPECT_EQ(status("GET", base + "completions/" + idText), 404);
    broker.putCompletion(realm, id, Bytes{7});
    EXPECT_EQ(status("GET", base + "completions/" + idText), 200);
    EXPECT_EQ(status("GET", base + "completions/" + idText + "="), 400);
    EXPECT_EQ(status("GET", base + "receipts/" + idText), 405);
    EXPECT_EQ(status("POST", base + "requests/" + idText, valid), 405);
    EXPECT_EQ(status("POST", base + "requests", Bytes(64 * 1024 + 1, 1)), 413);
}

TEST_F(FakeBrokerTest, FaultsApplyInOrderOnePerRequest) {
    broker.addFault(BrokerFault{.status = 500});
    broker.addFault(BrokerFault{.status = 418});
    EXPECT_EQ(status("GET", "/anything"), 500);
    EXPECT_EQ(status("GET", "/anything"), 418);
    EXPECT_EQ(status("GET", "/anything"), 404);
    EXPECT_EQ(broker.pendingFaults(), 0u);
    EXPECT_EQ(broker.requestCount(), 3u);
}

}  // namespace
}  // namespace velthor::testing
