/*
 * Drives the agent over real Unix sockets and compares the framed replies byte for byte or by
 * message type. Connection tests run ServeConn on one end of a socket pair, while listener tests
 * run ServeListener on a socket file in a temporary directory. Both use a scripted backend whose
 * signs can be held, which lets a test act at a known moment: hold, send a sign request, wait
 * until it has begun, then release, cancel or disconnect. The session-bind tests build contents
 * from parts, or take captured ones, and damage them in one place, so that a refusal points at one
 * rule.
 */
#include "sshagent/server/agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/hex.hpp"
#include "sshagent/server/testing/agent_test_support.hpp"
#include "sshagent/wire/ssh_wire.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::sshagent::server {
namespace {
namespace agent_test {

using namespace std::chrono_literals;
using testing::concat;
using testing::extensionBody;
using testing::frame;
using testing::readReply;
using testing::sshString;

// Lists one key; signs by echoing the data, or waits (when `holdSigns`) until
// released or cancelled.
class ScriptedBackend final : public Backend {
public:
    // Read by List without the mutex, so a test fills it before the serving thread starts.
    std::vector<Key> keys;

    std::vector<Key> List(const Context&) override { return keys; }

    // Counts the call before waiting, so awaitSigns can tell that a request has reached the
    // backend while its reply is still held back.
    Signature Sign(const Context& context, std::string_view, ByteView, ByteView data, std::uint32_t) override {
        std::unique_lock lock(mutex_);
        ++signCalls_;
        changed_.notify_all();
        // The wait also ends when the context is cancelled, whatever the predicate says, which is
        // why cancellation is tested next.
        if (holdSigns_) changed_.wait(lock, context.token(), [&] { return released_ > 0; });
        // Tested before a release is consumed, so a cancelled sign leaves the release for another
        // one. The throw from fail() also unlocks the mutex.
        if (context.cancelled()) {
            ++cancelledSigns_;
            changed_.notify_all();
            fail();
        }
        // Each release lets one held sign through: with two signs waiting and one release, the
        // first to wake takes the count from 1 to 0 and the other keeps waiting.
        if (holdSigns_) --released_;
        return Signature{"ssh-ed25519", Bytes(data.begin(), data.end()), {}};
    }

    // Stays in force for later signs too, as nothing resets it. A test that wants another sign
    // answered has to call release again.
    void hold() {
        std::lock_guard lock(mutex_);
        holdSigns_ = true;
    }
    // May come before the sign it is meant for: the count is kept, and that sign then passes
    // without waiting.
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Waits (up to 10 s) until at least `calls` signs began / were cancelled.
    bool awaitSigns(int calls) { return awaitCount(signCalls_, calls); }
    // The counts run over the backend's whole life and are never reset, so a test's second sign is
    // awaited as 2, not 1.
    bool awaitCancelled(int calls) { return awaitCount(cancelledSigns_, calls); }

private:
    // The counter is taken by reference and read inside the predicate, where the mutex is held;
    // passing its value would freeze it at the time of the call.
    bool awaitCount(const int& counter, int wanted) {
        std::unique_lock lock(mutex_);
        // Returns the predicate's last value, so a timeout gives false and the test fails instead
        // of hanging.
        return changed_.wait_for(lock, 10s, [&] { return counter >= wanted; });
    }
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool holdSigns_ = false;
    int released_ = 0;
    int signCalls_ = 0;
    int cancelledSigns_ = 0;
};

// ServeConn on one end of a socket pair; the test holds the other.
class PairedConnection {
public:
    explicit PairedConnection(Backend& backend) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client = ends[0];
        // The descriptor is captured by value because the array is gone once the constructor
        // returns, while the thread goes on.
        thread_ = std::thread([this, &backend, fd = ends[1]] { ServeConn(server_, fd, backend); });
    }
    ~PairedConnection() {
        // Cancelling has to come before the join: the thread may be waiting for another request or
        // inside a held sign, and the join would then wait for it without end.
        server_.cancel();
        thread_.join();
        ::close(client);
    }
    // Sends one framed request and blocks for one reply. A missing value means that the connection
    // ended without one.
    std::optional<Bytes> ask(ByteView body) {
        testing::sendAll(client, frame(body));
        return readReply(client);
    }
    // The reply's message type, or -1 when the connection closed instead.
    int askType(ByteView body) {
        // The reply still carries its four length bytes, so the type is at index 4: in 0 0 0 1 6
        // it is the 6.
        const auto reply = ask(body);
        return reply && reply->size() > 4 ? (*reply)[4] : -1;
    }
    int client = -1;

private:
    Context server_;
    std::thread thread_;
};

// Whole frames, with the length 1 in front of the one-byte body, so that comparing with them also
// proves that nothing follows the type.
const Bytes kFailureFrame{0, 0, 0, 1, 5};
const Bytes kSuccessFrame{0, 0, 0, 1, 6};
const Bytes kListBody{message::requestIdentities};

Bytes pingBody() { return extensionBody(pingExtension, {}); }

// The fields of a session bind before encoding. A test can spoil one of them and leave the others
// valid; trailing holds bytes placed after the forwarding byte and is empty in a well-formed bind.
struct BindParts {
    Bytes hostKey;
    Bytes sessionID;
    Bytes signature;
    std::uint8_t forwarding = 0;
    Bytes trailing;
};

// The three strings get length prefixes, while the forwarding byte and the trailing bytes are
// written bare. No field is checked, so refused contents can be built as well.
Bytes bindContents(const BindParts& parts) {
    return concat({sshString(parts.hostKey), sshString(parts.sessionID), sshString(parts.signature),
                   Bytes{parts.forwarding}, parts.trailing});
}

// The signature covers the session id alone, as the bind check expects. It is genuine for every
// length asked for, so a bind with an id of 0 or 1025 bytes is refused for that length and not for
// its signature.
BindParts validBind(const testing::TestEd25519Key& host, std::size_t sessionBytes = 32) {
    BindParts parts;
    parts.hostKey = host.blob();
    parts.sessionID = Bytes(sessionBytes, 0x5a);
    parts.signature = host.signature(parts.sessionID);
    return parts;
}

Bytes bindBody(const BindParts& parts) { return extensionBody(sessionBindExtension, bindContents(parts)); }

// Session binds that stock OpenSSH sent to its agent while logging in to a
// throw-away sshd (testdata/capture_session_bind.py): host key algorithm and
// the extension contents.
std::vector<std::pair<std::string, Bytes>> capturedOpenSSHBinds() {
    // A file that cannot be opened gives an empty list here; the caller's check on the number of
    // captures is what reports it.
    std::ifstream file(VELTHOR_SOURCE_DIR "/src/sshagent/server/testdata/openssh_session_bind.txt");
    std::vector<std::pair<std::string, Bytes>> binds;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') continue;
        // Each line holds the algorithm and the contents in hex, separated by white space. Blank
        // lines and those starting with # were skipped above.
        std::istringstream fields(line);
        std::string algorithm;
        std::string hex;
        fields >> algorithm >> hex;
        binds.emplace_back(algorithm, base::decodeHex(hex).value());
    }
    return binds;
}

// The fields of well-formed session-bind contents.
BindParts bindPartsOf(const Bytes& contents) {
    wire::WireReader reader(contents);
    ByteView hostKey;
    ByteView sessionID;
    ByteView signature;
    EXPECT_TRUE(reader.readString(hostKey) && reader.readString(sessionID) && reader.readString(signature));
    BindParts parts;
    parts.hostKey.assign(hostKey.begin(), hostKey.end());
    parts.sessionID.assign(sessionID.begin(), sessionID.end());
    parts.signature.assign(signature.begin(), signature.end());
    // What follows the three strings starts with the forwarding byte. Bytes after it are not
    // carried over into trailing, and an absent byte reads as 0.
    parts.forwarding = reader.rest().empty() ? 0 : reader.rest()[0];
    return parts;
}

// The ECDSA signature of `parts` with its blob (mpint r, mpint s) changed.
Bytes withEcdsaBlob(const BindParts& parts, const std::function<Bytes(const Bytes& r, const Bytes& s)>& blob) {
    const auto signature = wire::parseSignatureBlob(parts.signature);
    EXPECT_TRUE(signature.has_value());
    wire::WireReader reader(signature->signature);
    ByteView r;
    ByteView s;
    EXPECT_TRUE(reader.readString(r) && reader.readString(s));
    BindParts changed = parts;
    // The algorithm name is kept, so the contents differ from the capture in the inner blob alone.
    changed.signature =
        wire::encodeSignatureBlob(signature->algorithm, blob(Bytes(r.begin(), r.end()), Bytes(s.begin(), s.end())));
    return bindContents(changed);
}

TEST(AgentServeConnTest, FrameLengthsAtAndAcrossTheLimits) {
    ScriptedBackend backend;
    struct Row {
        const char* name;
        Bytes bytes;
        int replyType;  // -1: closed without a reply
    };
    // One type byte and maximumFrameBody - 1 zeros make a body of exactly the limit. The list
    // request is still answered, since its handler does not look at the bytes after the type.
    Bytes largest = frame(concat({kListBody, Bytes(maximumFrameBody - 1, 0)}));
    // The last row sends the length 0x00042001, which is 270337, with a single body byte. The
    // connection must close on the length alone, without waiting for the rest.
    const Row rows[] = {
        {"length 0", {0, 0, 0, 0}, -1},
        {"length 1", frame(kListBody), message::identitiesAnswer},
        {"length 270336", largest, message::identitiesAnswer},
        {"length 270337", {0, 0x04, 0x20, 0x01, 11}, -1},
    };
    // A fresh connection for each row, because two of the rows close theirs.
    for (const Row& row : rows) {
        PairedConnection connection(backend);
        testing::sendAll(connection.client, row.bytes);
        const auto reply = readReply(connection.client);
        EXPECT_EQ(reply ? (*reply)[4] : -1, row.replyType) << row.name;
    }
}

TEST(AgentServeConnTest, MutationsAndUnknownTypesGetFailureAndTheConnectionGoesOn) {
    ScriptedBackend backend;
    testing::TestEd25519Key key;
    backend.keys = {Key{"ssh-ed25519", key.blob(), "vault key"}};
    PairedConnection connection(backend);
    // None of these types has a case in replyTo, so all of them end in its default branch. The
    // four zero bytes stand in for a body.
    for (const std::uint8_t type : {17, 18, 19, 22, 23, 25, 1, 99}) {
        EXPECT_EQ(connection.ask(Bytes{type, 0, 0, 0, 0}), kFailureFrame) << int(type);
    }
    // Other extension names are unsupported, which changes nothing.
    EXPECT_EQ(connection.ask(extensionBody("query", {})), kFailureFrame);
    // A sign request that does not decode.
    EXPECT_EQ(connection.ask(Bytes{13, 0, 0}), kFailureFrame);
    // Listing on the same connection after all those failures shows that none of them closed it or
    // changed its state.
    const auto list = connection.ask(kListBody);
    ASSERT_TRUE(list);
    // Type 12, the count 1, then the key's blob and comment. The key's format name is not sent
    // separately, because the blob already starts with it.
    const Bytes expected =
        frame(concat({Bytes{12, 0, 0, 0, 1}, sshString(key.blob()), sshString(std::string_view("vault key"))}));
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(connection.askType(testing::signBody(key.blob(), Bytes{1, 2, 3}, 0)), message::signResponse);
}

TEST(AgentServeConnTest, PingAnswersInEveryBindState) {
    ScriptedBackend backend;
    testing::TestEd25519Key host;
    PairedConnection connection(backend);
    EXPECT_EQ(connection.ask(pingBody()), kSuccessFrame) << "fresh";
    EXPECT_EQ(connection.askType(bindBody(validBind(host))), message::success);
    EXPECT_EQ(connection.ask(pingBody()), kSuccessFrame) << "authenticated";
    // The first bind was accepted, so this equally valid one is refused for being second, and it
    // moves the connection into the bound state.
    EXPECT_EQ(connection.askType(bindBody(validBind(host))), message::extensionFailure);
    EXPECT_EQ(connection.ask(pingBody()), kSuccessFrame) << "bound";
    // Proves that the connection really is bound, without which the ping just before would show
    // nothing new.
    EXPECT_EQ(connection.ask(kListBody), kFailureFrame) << "bound";
}

TEST(AgentServeConnTest, SessionBindTable) {
    testing::TestEd25519Key host;
    testing::TestEd25519Key other;
    struct Row {
        const char* name;
        Bytes contents;
        int bindReply;
        int listReply;
    };
    // Starts from a fresh valid bind each time, so one row's change cannot leak into another. The
    // change sees the parts before they are encoded and can compute from their sizes, as the rows
    // of 16385 and 8193 bytes do.
    auto with = [&](auto change) {
        BindParts parts = validBind(host);
        change(parts);
        return bindContents(parts);
    };
    // An accepted bind leaves the list request working, and a refused one makes it fail; the two
    // expected replies of a row therefore go together.
    std::vector<Row> rows = {
        {"valid", bindContents(validBind(host)), message::success, message::identitiesAnswer},
        {"session id of 1024 bytes", bindContents(validBind(host, 1024)), message::success,
         message::identitiesAnswer},
        {"forwarding", with([](BindParts& p) { p.forwarding = 1; }), message::extensionFailure, message::failure},
        {"boolean byte 2", with([](BindParts& p) { p.forwarding = 2; }), message::extensionFailure,
         message::failure},
        {"trailing byte", with([](BindParts& p) { p.trailing = {0}; }), message::extensionFailure, message::failure},
        {"contents of 16385 bytes", with([](BindParts& p) { p.trailing = Bytes(16385 - bindContents(p).size(), 0); }),
         message::extensionFailure, message::failure},
        {"session id of 0 bytes", bindContents(validBind(host, 0)), message::extensionFailure, message::failure},
        {"session id of 1025 bytes", bindContents(validBind(host, 1025)), message::extensionFailure,
         message::failure},
        {"signature of 8193 bytes",
         with([](BindParts& p) { p.signature = concat({p.signature, Bytes(8193 - p.signature.size(), 0)}); }),
         message::extensionFailure, message::failure},
        {"signature by another key", with([&](BindParts& p) { p.signature = other.signature(p.sessionID); }),
         message::extensionFailure, message::failure},
        {"signature over other data", with([&](BindParts& p) { p.signature = host.signature(Bytes{1}); }),
         message::extensionFailure, message::failure},
        {"host key that does not parse", with([](BindParts& p) { p.hostKey.pop_back(); }),
         message::extensionFailure, message::failure},
        {"missing boolean",
         concat({sshString(host.blob()), sshString(Bytes(32, 0x5a)), sshString(host.signature(Bytes(32, 0x5a)))}),
         message::extensionFailure, message::failure},
    };
    // A signature may carry further bytes after its blob: they are written
    // again with it, and the blob is what is verified.
    rows.push_back({"signature with further bytes",
                    with([](BindParts& p) { p.signature = concat({p.signature, Bytes{1, 2}}); }), message::success,
                    message::identitiesAnswer});
    const auto captured = capturedOpenSSHBinds();
    ASSERT_EQ(captured.size(), 6U) << "Ed25519, RSA (SHA-512, SHA-256) and ECDSA (P-256, P-384, P-521) host keys";
    // The ECDSA signature blob (RFC 5656) in canonical form only, named for
    // the host key's own curve.
    const BindParts p256 = bindPartsOf(captured[3].second);
    // The index relies on the order of lines in the capture file. A reordered file stops here
    // instead of confusing the ECDSA rows.
    ASSERT_EQ(captured[3].first, "ecdsa-sha2-nistp256");
    const auto ecdsaRows = {
        std::pair{"ECDSA signature with an mpint padded by a zero byte",
                  withEcdsaBlob(p256, [](const Bytes& r, const Bytes& s) {
                      // Another leading zero keeps the value of r but makes its encoding longer
                      // than needed: 00 9f becomes 00 00 9f.
                      return concat({sshString(concat({Bytes{0}, r})), sshString(s)});
                  })},
        std::pair{"ECDSA signature blob with a trailing byte",
                  withEcdsaBlob(p256, [](const Bytes& r, const Bytes& s) {
                      // This byte lies inside the signature's inner blob and is refused, unlike
                      // the accepted row above, whose further bytes come after that blob.
                      return concat({sshString(r), sshString(s), Bytes{0}});
                  })},
        std::pair{"ECDSA signature with r and s swapped",
                  withEcdsaBlob(p256, [](const Bytes& r, const Bytes& s) {
                      // Both numbers keep their canonical form, so it is left to the signature
                      // verification to refuse them.
                      return concat({sshString(s), sshString(r)});
                  })},
        std::pair{"ECDSA signature named for another curve", [&] {
                      BindParts renamed = p256;
                      const auto signature = wire::parseSignatureBlob(p256.signature);
                      // The inner blob stays that of the P-256 key; just the name in front of it
                      // changes.
                      renamed.signature = wire::encodeSignatureBlob("ecdsa-sha2-nistp384", signature->signature);
                      return bindContents(renamed);
                  }()},
    };
    for (const auto& [name, contents] : ecdsaRows) {
        rows.push_back({name, contents, message::extensionFailure, message::failure});
    }
    // A row keeps a bare pointer to its name, so the strings live here until the rows have been
    // used. All names are added before the first pointer is taken, because a growing vector moves
    // its strings and would leave earlier pointers dangling.
    std::vector<std::string> names;
    for (const auto& [algorithm, contents] : captured) names.push_back("OpenSSH with an " + algorithm + " host key");
    for (std::size_t i = 0; i < captured.size(); ++i) {
        const Bytes& contents = captured[i].second;
        rows.push_back({names[i].c_str(), contents, message::success, message::identitiesAnswer});
        Bytes forwarded = contents;
        // The last byte is the forwarding flag. The signature does not cover it, so it still
        // verifies, and the refusal comes from the flag alone.
        forwarded.back() = 1;
        rows.push_back({"OpenSSH capture marked forwarded", forwarded, message::extensionFailure, message::failure});
        Bytes tampered = contents;
        tampered[tampered.size() - 2] ^= 1;  // the signature's last byte
        rows.push_back({"OpenSSH capture with a changed signature", tampered, message::extensionFailure,
                        message::failure});
    }
    ScriptedBackend backend;
    // The bind state belongs to a connection, so each row needs a new one to make its bind the
    // first.
    for (const Row& row : rows) {
        PairedConnection connection(backend);
        EXPECT_EQ(connection.askType(extensionBody(sessionBindExtension, row.contents)), row.bindReply) << row.name;
        EXPECT_EQ(connection.askType(kListBody), row.listReply) << row.name;
        // A second bind is refused whatever the first did, and leaves list refused.
        EXPECT_EQ(connection.askType(bindBody(validBind(host))), message::extensionFailure) << row.name;
        EXPECT_EQ(connection.askType(kListBody), message::failure) << row.name;
    }
}

TEST(AgentServeConnTest, TwoPipelinedRequestsAreAnsweredInOrderAndAThirdClosesTheConnection) {
    testing::TestEd25519Key key;
    ScriptedBackend backend;
    backend.hold();
    PairedConnection connection(backend);
    testing::sendAll(connection.client, frame(testing::signBody(key.blob(), Bytes{7}, 0)));
    ASSERT_TRUE(backend.awaitSigns(1));
    testing::sendAll(connection.client, frame(kListBody));
    // The list request could be answered at once, but its reply has to wait behind the held sign,
    // or the client would match replies to the wrong requests.
    EXPECT_FALSE(readReply(connection.client, 100ms)) << "nothing before the sign is answered";
    backend.release();
    const auto first = readReply(connection.client);
    const auto second = readReply(connection.client);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[4], message::signResponse);
    EXPECT_EQ((*second)[4], message::identitiesAnswer);

    // The earlier release was used up by the first sign, so this one is held again.
    testing::sendAll(connection.client, frame(testing::signBody(key.blob(), Bytes{8}, 0)));
    ASSERT_TRUE(backend.awaitSigns(2));
    // With the sign in service, the first of these frames is the one request that may wait and the
    // second is one too many.
    testing::sendAll(connection.client, concat({frame(kListBody), frame(kListBody)}));
    EXPECT_TRUE(backend.awaitCancelled(1)) << "the sign in service is cancelled";
    // Neither the cancelled sign nor the list request that was already waiting gets a reply.
    EXPECT_FALSE(readReply(connection.client)) << "closed without a reply";
}

// Two requests written together, before the first could be taken: each is
// answered, in order (many rounds, so that the second lands while the first
// still waits to be taken).
TEST(AgentServeConnTest, TwoRequestsWrittenTogetherAreBothAnsweredInOrder) {
    testing::TestEd25519Key key;
    ScriptedBackend backend;
    backend.keys.push_back(Key{"ssh-ed25519", key.blob(), "one"});
    for (int round = 0; round < 50; ++round) {
        PairedConnection connection(backend);
        // The two requests are of different types, so their reply types reveal a swap. The backend
        // holds nothing here, which leaves the timing to the threads.
        testing::sendAll(connection.client,
                         concat({frame(kListBody), frame(testing::signBody(key.blob(), Bytes{9}, 0))}));
        const auto first = readReply(connection.client);
        const auto second = readReply(connection.client);
        ASSERT_TRUE(first && second) << round;
        EXPECT_EQ((*first)[4], message::identitiesAnswer) << round;
        EXPECT_EQ((*second)[4], message::signResponse) << round;
    }
}

TEST(AgentServeConnTest, HalfCloseCancelsTheWaitingBackendCallWithoutAReply) {
    testing::TestEd25519Key key;
    ScriptedBackend backend;
    backend.hold();
    PairedConnection connection(backend);
    testing::sendAll(connection.client, frame(testing::signBody(key.blob(), Bytes{7}, 0)));
    ASSERT_TRUE(backend.awaitSigns(1));
    ::shutdown(connection.client, SHUT_WR);
    // Just the client's sending side is closed, so it could still read a reply; the missing reply
    // below means that none was written.
    EXPECT_TRUE(backend.awaitCancelled(1));
    EXPECT_FALSE(readReply(connection.client));
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed, which terminates the path as long as it is shorter than
    // sun_path. Callers have to keep to that length.
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A listening socket at `path` bound by the test, without any lock.
int bindPlainSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Without this a connection attempt would be refused and the socket would look dead. Closing
    // the descriptor later leaves the file in place, which is how a dead socket is made.
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Sixteen slots. A seventeenth connection takes the slot of the connection idle
// longest (the first, here); with a request in progress on every connection it
// is closed at once, and a freed slot is used again.
TEST(AgentListenerTest, SeventeenthConnectionTakesTheLongestIdleSlotOrIsClosed) {
    platform::testing::TempDirectory temp;
    // The test creates neither run nor run/agent, so the modes checked below are those that Listen
    // gave them.
    const std::string path = (temp / "run/agent/agent.sock").string();
    auto listener = Listen(path);
    EXPECT_EQ(platform::testing::fileMode(temp / "run"), 0700);
    EXPECT_EQ(platform::testing::fileMode(temp / "run/agent"), 0700);
    EXPECT_EQ(platform::testing::fileMode(path), 0600);
    testing::TestEd25519Key key;
    ScriptedBackend backend;
    // Affects signs alone: a ping is answered without calling the backend, so the connections can
    // still become idle.
    backend.hold();
    Context server;
    std::thread serving([&] { ServeListener(server, *listener, backend); });

    std::vector<int> clients;
    // Waiting for each reply before the next connection fixes the order in which they become idle,
    // with the first client idle longest.
    for (int i = 0; i < maximumConnections; ++i) {
        clients.push_back(connectTo(path));
        testing::sendAll(clients.back(), frame(pingBody()));
        EXPECT_EQ(readReply(clients.back()), kSuccessFrame) << i;
    }
    // Idle, all of them: the first one answered is the one idle longest.
    const int seventeenth = connectTo(path);
    testing::sendAll(seventeenth, frame(pingBody()));
    EXPECT_EQ(readReply(seventeenth), kSuccessFrame) << "served in place of an idle connection";
    EXPECT_TRUE(testing::closedByPeer(clients.front())) << "the connection idle longest was closed";
    ::close(clients.front());
    // The newcomer takes the closed client's place in the list, which again holds one descriptor
    // for each slot in use.
    clients.front() = seventeenth;
    for (std::size_t i = 1; i < clients.size(); ++i) {
        testing::sendAll(clients[i], frame(pingBody()));
        EXPECT_EQ(readReply(clients[i]), kSuccessFrame) << "the others are still served: " << i;
    }

    // A sign waiting on every connection: none is idle, so a newcomer is closed.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        testing::sendAll(clients[i], frame(testing::signBody(key.blob(), Bytes{static_cast<std::uint8_t>(i)}, 0)));
    }
    // Every sign must have begun before the newcomer connects. A connection whose request had not
    // yet been taken could still count as idle and lose its slot.
    ASSERT_TRUE(backend.awaitSigns(maximumConnections));
    const int refused = connectTo(path);
    EXPECT_TRUE(testing::closedByPeer(refused));
    ::close(refused);
    // One release for each held sign; fewer would leave some clients without a reply.
    for (int i = 0; i < maximumConnections; ++i) backend.release();
    for (const int fd : clients) {
        const auto reply = readReply(fd);
        EXPECT_TRUE(reply && (*reply)[4] == message::signResponse);
    }
    ::close(clients.back());
    // Its descriptor is closed and its number may be used again, so it must not stay among those
    // checked and closed at the end.
    clients.pop_back();
    bool served = false;
    // The server notices the closed connection in its own time and may turn newcomers away until
    // then, so the attempt is repeated up to 200 times.
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        const int next = connectTo(path);
        testing::sendAll(next, frame(pingBody()));
        served = readReply(next, 2s) == kSuccessFrame;
        ::close(next);
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);

    server.cancel();
    serving.join();  // returns without an error after a cancellation
    for (const int fd : clients) EXPECT_TRUE(testing::closedByPeer(fd)) << "every connection ended";
    for (const int fd : clients) ::close(fd);
    listener->close();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The lock file outlives the listener. Its presence does not block a later server, as the lock
    // held on it is what counts.
    EXPECT_TRUE(std::filesystem::exists(temp / "run/agent/daemon.lock"));
}

TEST(AgentListenerTest, CancellingTheServerEndsAWaitingSignAndWritesNothing) {
    platform::testing::TempDirectory temp;
    const std::string path = (temp / "agent.sock").string();
    // The socket lies directly in this directory, and Listen refuses one that is open to other
    // users.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    auto listener = Listen(path);
    testing::TestEd25519Key key;
    ScriptedBackend backend;
    backend.hold();
    Context server;
    std::thread serving([&] { ServeListener(server, *listener, backend); });
    const int client = connectTo(path);
    testing::sendAll(client, frame(testing::signBody(key.blob(), Bytes{1}, 0)));
    ASSERT_TRUE(backend.awaitSigns(1));
    // Cancels the context given to the listener, not the connection's own; the sign ends because
    // cancellation is passed down to it.
    server.cancel();
    serving.join();
    EXPECT_TRUE(backend.awaitCancelled(1));
    EXPECT_FALSE(readReply(client));
    ::close(client);
}

// <root>/d with mode 0700; returns the socket path inside it.
std::string privateSocketDirectory(const std::filesystem::path& root) {
    std::filesystem::create_directory(root / "d");
    ::chmod((root / "d").c_str(), 0700);
    return (root / "d/agent.sock").string();
}

TEST(AgentListenerTest, ListenRefusals) {
    struct Row {
        const char* name;
        // Runs in a fresh temporary directory and builds the one condition under test before
        // Listen is called.
        std::function<std::string(const std::filesystem::path& root)> prepare;  // returns the socket path
        bool listens;
    };
    const Row rows[] = {
        {"relative path", [](const auto&) { return std::string("agent/agent.sock"); }, false},
        {"empty path", [](const auto&) { return std::string(); }, false},
        {"directory 0755",
         [](const auto& root) {
             std::filesystem::create_directory(root / "d");
             ::chmod((root / "d").c_str(), 0755);
             return (root / "d/agent.sock").string();
         },
         false},
        {"directory is a symbolic link",
         [](const auto& root) {
             // The target is a proper private directory, which leaves the link itself as the
             // reason for the refusal.
             std::filesystem::create_directory(root / "real");
             ::chmod((root / "real").c_str(), 0700);
             std::filesystem::create_directory_symlink(root / "real", root / "link");
             return (root / "link/agent.sock").string();
         },
         false},
        {"regular file at the socket path",
         [](const auto& root) {
             const std::string path = privateSocketDirectory(root);
             std::fclose(std::fopen(path.c_str(), "w"));
             return path;
         },
         false},
        {"dead socket is replaced",
         [](const auto& root) {
             const std::string path = privateSocketDirectory(root);
             ::close(bindPlainSocket(path));
             return path;
         },
         true},
        {"lock file is a symbolic link",
         [](const auto& root) {
             const std::string path = privateSocketDirectory(root);
             // The link points to a file that does not exist, and even so Listen must not follow
             // it to create its lock.
             std::filesystem::create_symlink(root / "elsewhere", root / "d/daemon.lock");
             return path;
         },
         false},
    };
    for (const Row& row : rows) {
        platform::testing::TempDirectory temp;
        const std::string path = row.prepare(temp.path());
        // Stays null when Listen throws, so after the try block it tells a refusal from a success.
        std::unique_ptr<Listener> listener;
        try {
            listener = Listen(path);
        } catch (const AgentError& error) {
            EXPECT_EQ(error.code(), AgentErrorCode::signingUnavailable);
        }
        EXPECT_EQ(listener != nullptr, row.listens) << row.name;
    }
}

TEST(AgentListenerTest, LiveSocketsAndHeldLocksRefuseASecondServer) {
    platform::testing::TempDirectory temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    // A live server that is not ours answers the probe: its socket stays.
    const std::string live = (temp / "live.sock").string();
    const int other = bindPlainSocket(live);
    EXPECT_THROW(Listen(live), AgentError);
    EXPECT_TRUE(std::filesystem::is_socket(live));
    ::close(other);

    // Two servers in one directory: the second fails on the lock.
    auto first = Listen((temp / "one.sock").string());
    // The socket names differ but the directory is the same, and the lock belongs to the
    // directory.
    EXPECT_THROW(Listen((temp / "two.sock").string()), AgentError);
    EXPECT_FALSE(std::filesystem::exists(temp / "two.sock"));
    first->close();
    // Closing the first listener gave up the lock. The listener made here is a temporary and is
    // gone at the end of the statement.
    EXPECT_NO_THROW(Listen((temp / "two.sock").string()));

    // Giving a directory to another user takes root rights, so other users skip this part.
    if (::geteuid() == 0) {
        // A directory of another user.
        std::filesystem::create_directory(temp / "foreign");
        ::chmod((temp / "foreign").c_str(), 0700);
        ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534), 0);
        EXPECT_THROW(Listen((temp / "foreign/agent.sock").string()), AgentError);
    }
}

}  // namespace agent_test
}  // namespace
}  // namespace velthor::sshagent::server
