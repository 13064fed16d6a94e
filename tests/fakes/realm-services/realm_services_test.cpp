// The local realm services program as its users start it: launched, its
// directory read, one request made to each service it names, then stopped.

#include "fakes/realm-services/realm_services.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ascii.hpp"
#include "biscuit/token.hpp"
#include "base/base64.hpp"
#include "crypto/p256.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/loopback_resolver.hpp"
#include "http/client.hpp"
#include "identity/base58.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/testing/temp_directory.hpp"

extern char** environ;

namespace velthor::testing {
namespace {
namespace realm_services_test {

namespace async = platform::async;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The running program; stopped with SIGTERM by stop() or at the end of the test.
class RealmServicesProcess {
public:
    // The program with the directory and, when given, the demo SSH key file.
    explicit RealmServicesProcess(const std::filesystem::path& directory, const std::filesystem::path& sshKey = {}) {
        const std::string program = VELTHOR_REALM_SERVICES_PROGRAM;
        const std::string argument = directory.string();
        const std::string keyArgument = sshKey.string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                        sshKey.empty() ? nullptr : const_cast<char*>(keyArgument.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RealmServicesProcess() { (void)stop(); }
    RealmServicesProcess(const RealmServicesProcess&) = delete;
    RealmServicesProcess& operator=(const RealmServicesProcess&) = delete;

    bool started() const noexcept { return pid_ > 0; }

    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, SIGTERM);
        return wait();
    }

    // The exit status once it ends on its own (-1 when it did not exit normally).
    int wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
};

// A STUN binding request (RFC 5389) to 127.0.0.1:port; true when a binding
// success response with the same transaction id comes back.
bool stunAnswers(std::uint16_t port) {
    platform::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval patience{10, 0};  // guards against a hang only
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                         1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::array<std::uint8_t, 512> response{};
    const ssize_t received = ::recv(socket.get(), response.data(), response.size(), 0);
    return received >= 20 && response[0] == 0x01 && response[1] == 0x01 &&
           std::equal(request.begin() + 8, request.end(), response.begin() + 8);
}

TEST(RealmServicesProgramTest, WritesItsDirectoryAndEveryServiceAnswers) {
    platform::testing::TempDirectory home;
    const std::filesystem::path directory = home / "realm-services";
    RealmServicesProcess process(directory);
    ASSERT_TRUE(process.started());
    const std::filesystem::path file = directory / std::string(realmServicesFileName);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(platform::testing::fileMode(directory), 0700);
    EXPECT_EQ(platform::testing::fileMode(file), 0600);

    const auto services = nlohmann::json::parse(readText(file));
    const std::string caPath = services.at("certificateAuthority").get<std::string>();
    EXPECT_EQ(caPath, (directory / std::string(realmServicesCAFileName)).string());
    const std::string anchors = readText(caPath);

    boost::asio::io_context context;
    async::ContinuousClock clock;
    http::HTTPClient client(clock, http::TestTrustAnchors{anchors});
    const auto fetch = [&](http::HTTPClient& through, const std::string& url, const std::string& method,
                           std::string body = {}) {
        http::HTTPRequest request(*http::URL::parse(url));
        request.method = method;
        request.body.assign(body.begin(), body.end());
        if (!body.empty()) {
            request.headers.push_back({"Content-Type", "application/json"});
        }
        auto task = async::spawn(context.get_executor(), through.fetch(request));
        return finishTask(context, task);
    };

    // The broker: its own routing answers (a GET of the request collection is 405).
    const auto root = crypto::P256PrivateKey::generate();
    const std::string realm = identity::base58Encode(root.publicKey().compressed());
    const std::string origin = services.at("realmOrigin").get<std::string>();
    EXPECT_TRUE(origin.starts_with("https://localhost:")) << origin;
    EXPECT_EQ(fetch(client, origin + "/v3/realms/" + realm + "/requests", "GET").response.statusCode, 405);

    // The relay: its map names the region written to the directory, the node
    // answers the latency probe, and STUN answers a binding request.
    const auto map = fetch(client, services.at("relayMapURL").get<std::string>(), "GET");
    ASSERT_EQ(map.response.statusCode, 200);
    const auto region = services.at("relayRegion");
    const auto regions = nlohmann::json::parse(map.body).at("Regions");
    EXPECT_EQ(regions.at(std::to_string(region.at("RegionID").get<std::int64_t>())), region);
    const auto node = region.at("Nodes").at(0);
    const std::string probe =
        "https://127.0.0.1:" + std::to_string(node.at("DERPPort").get<int>()) + "/derp/latency-check";
    EXPECT_EQ(fetch(client, probe, "HEAD").response.statusCode, 200);
    const std::string stun = services.at("stunAddress").get<std::string>();
    ASSERT_TRUE(stun.starts_with("127.0.0.1:"));
    EXPECT_TRUE(stunAnswers(static_cast<std::uint16_t>(std::stoi(stun.substr(10)))));

    // 1Password: the sign-in start with the account of the written token is
    // known to the server (a device it has not seen yet).
    const std::string token = services.at("serviceAccountToken").get<std::string>();
    ASSERT_TRUE(token.starts_with("ops_"));
    const auto tokenBytes = base::decodeBase64URL(token.substr(4));
    ASSERT_TRUE(tokenBytes);
    const auto account = nlohmann::json::parse(base::asText(*tokenBytes));
    const std::string secretKey = account.at("secretKey").get<std::string>();
    const std::string skid = secretKey.substr(3, secretKey.find('-', 3) - 3);
    const std::string address = services.at("onePasswordAddress").get<std::string>();
    // Reached by name through the system's resolver: localhost and the port.
    EXPECT_EQ(services.at("onePasswordSignInAddress"), "localhost" + address.substr(address.find(':')));
    EXPECT_EQ(services.at("onePasswordURL"), "https://localhost" + address.substr(address.find(':')));
    EXPECT_EQ(services.at("demoVault").at("name"), "Demo");
    http::HTTPClientOptions resolving;
    resolving.resolver =
        std::make_shared<LoopbackResolver>(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    http::HTTPClient onePassword(clock, http::TestTrustAnchors{anchors}, resolving);
    const nlohmann::json start = {{"deviceUuid", account.at("deviceUuid")},
                                  {"email", base::asciiLowercased(account.at("email").get<std::string>())},
                                  {"skFormat", "A3"},
                                  {"skid", skid}};
    const auto started = fetch(onePassword, services.at("onePasswordURL").get<std::string>() + "/api/v3/auth/start",
                               "POST", start.dump());
    ASSERT_EQ(started.response.statusCode, 200);
    EXPECT_EQ(nlohmann::json::parse(started.body).at("status"), "device-not-registered");

    EXPECT_EQ(process.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// services.json of a started program, once written; empty when it never is.
nlohmann::json writtenDirectory(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / std::string(realmServicesFileName);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(file) ? nlohmann::json::parse(readText(file)) : nlohmann::json();
}

// The demo vault's SSH public key of one start with the given key file.
std::string demoSSHPublicKeyOfAStart(const std::filesystem::path& directory, const std::filesystem::path& sshKey) {
    RealmServicesProcess process(directory, sshKey);
    EXPECT_TRUE(process.started());
    const nlohmann::json services = writtenDirectory(directory);
    EXPECT_EQ(process.stop(), 0);
    return services.is_object() ? services.at("demoVault").at("sshPublicKey").get<std::string>() : std::string();
}

TEST(RealmServicesProgramTest, StartsWithTheSameStateKeepTheDemoSSHKey) {
    platform::testing::TempDirectory home;
    const std::filesystem::path key = home / "demo-ssh-key.pem";
    const std::string first = demoSSHPublicKeyOfAStart(home / "services", key);
    ASSERT_TRUE(first.starts_with("ssh-ed25519 ")) << first;
    EXPECT_EQ(platform::testing::fileMode(key), 0600);
    const std::string kept = readText(key);
    EXPECT_TRUE(kept.starts_with("-----BEGIN PRIVATE KEY-----")) << "PKCS#8 PEM";

    EXPECT_EQ(demoSSHPublicKeyOfAStart(home / "services", key), first);
    EXPECT_EQ(readText(key), kept);
    // Another state, another key.
    EXPECT_NE(demoSSHPublicKeyOfAStart(home / "other-services", home / "other-key.pem"), first);
}

TEST(RealmServicesProgramTest, ADemoSSHKeyFileWithoutAnEd25519KeyIsAFailureAndStaysAsItIs) {
    platform::testing::TempDirectory home;
    const std::vector<std::string> contents = {"not a key\n", ""};
    for (const std::string& content : contents) {
        const std::filesystem::path key = home / "demo-ssh-key.pem";
        std::ofstream(key) << content;
        RealmServicesProcess process(home / "services", key);
        ASSERT_TRUE(process.started());
        EXPECT_EQ(process.wait(), 1) << content;
        EXPECT_EQ(readText(key), content);
        EXPECT_FALSE(std::filesystem::exists(home / "services" / std::string(realmServicesFileName)));
    }
}

TEST(RealmServicesProgramTest, TheBrokerReadsPublishedRequestsOnlyUnderTheRealmKey) {
    const auto root = crypto::P256PrivateKey::generate();
    const std::string realm = identity::base58Encode(root.publicKey().compressed());
    const Bytes id(32, 0x21);
    const Bytes packet(100, 0x33);
    const std::vector<biscuit::Fact> facts = {biscuit::Fact{"request_id", {biscuit::Term::bytes(id)}},
                                              biscuit::Fact{"packet", {biscuit::Term::bytes(packet)}}};
    const Bytes token = biscuit::serialize(biscuit::build(facts, root));
    const auto entry = readPublishedRequest(realm, token);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->requestID, id);
    EXPECT_EQ(entry->packet, packet);

    const std::string otherRealm = identity::base58Encode(crypto::P256PrivateKey::generate().publicKey().compressed());
    EXPECT_FALSE(readPublishedRequest(otherRealm, token));
    EXPECT_FALSE(readPublishedRequest("not-a-realm", token));
    EXPECT_FALSE(readPublishedRequest(realm, Bytes{1, 2, 3}));
    const std::vector<biscuit::Fact> idOnly = {facts[0]};
    const Bytes withoutPacket = biscuit::serialize(biscuit::build(idOnly, root));
    EXPECT_FALSE(readPublishedRequest(realm, withoutPacket));
}

}  // namespace realm_services_test
}  // namespace
}  // namespace velthor::testing
