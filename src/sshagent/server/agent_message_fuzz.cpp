// libFuzzer target: SSH agent requests. The input is a stream of agent frames
// (u32 length, then the body) answered in order by one connection's agent, so
// that a session bind changes how later requests are answered, as on a socket.
// The backend lists one Ed25519 key and signs anything. Every reply must be one
// of the agent's reply messages; the whole input also goes through the session
// bind check on its own.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_cursor.hpp"
#include "sshagent/server/agent.hpp"

using namespace velthor::sshagent::server;

namespace {

Bytes ed25519Blob() {
    velthor::base::ByteWriter writer(4 + 11 + 4 + 32);
    const std::string format = "ssh-ed25519";
    writer.u32(static_cast<std::uint32_t>(format.size()));
    writer.bytes(velthor::base::asBytes(format));
    writer.u32(32);
    for (std::uint8_t i = 0; i < 32; ++i) writer.u8(i);
    return writer.take();
}

class SigningBackend final : public Backend {
public:
    std::vector<Key> List(const Context&) override { return {Key{"ssh-ed25519", ed25519Blob(), "fuzz@velthor"}}; }
    Signature Sign(const Context&, std::string_view format, ByteView, ByteView, std::uint32_t) override {
        return Signature{std::string(format), Bytes(64, 0x5a), {}};
    }
};

bool isReply(const Bytes& reply) {
    if (reply.empty()) return false;
    switch (reply[0]) {
        case message::failure:
        case message::success:
        case message::identitiesAnswer:
        case message::signResponse:
        case message::extensionFailure: return true;
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    (void)acceptableSessionBind(input);

    Context context;
    SigningBackend backend;
    ConnectionAgent agent(context, backend);
    velthor::base::ByteReader reader(input);
    std::uint32_t length = 0;
    while (reader.readU32(length)) {
        if (length > maximumFrameBody) return 0;  // the socket closes the connection
        ByteView body;
        if (!reader.readBytes(length, body)) return 0;
        if (!isReply(replyTo(agent, body))) std::abort();
    }
    return 0;
}
