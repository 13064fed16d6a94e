// The message layer of the agent: decoding of requests 11, 13 and 27, the bind
// state of one connection and the reply bodies.
#include <algorithm>

#include "sshagent/server/agent.hpp"
#include "sshagent/wire/signature_check.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::sshagent::server {

using wire::WireReader;
using wire::WireWriter;

std::string_view errorText(AgentErrorCode code) noexcept {
    switch (code) {
        case AgentErrorCode::signingUnavailable: return "signing_unavailable";
        case AgentErrorCode::unsupported: return "unsupported";
    }
    // Reached for a value outside the enumeration, which a cast can produce; it reads as the
    // general error.
    return "signing_unavailable";
}

// Never returns. Callers rely on this and put no return after it.
void fail(AgentErrorCode code) { throw AgentError(code); }

// Format and blob get length prefixes, and the rest follows bare. With ssh-ed25519, a blob of 64
// bytes and no rest, this is 4 + 11 + 4 + 64 = 83 bytes.
Bytes Signature::encoded() const {
    WireWriter writer;
    writer.string(format);
    writer.string(blob);
    writer.raw(rest);
    return writer.take();
}

std::vector<Key> ConnectionAgent::List() {
    // Tested before the backend is called, so a bound connection never reaches the keys. The
    // exception becomes a failure reply in replyTo.
    if (bound_) fail();
    return backend_.List(context_);
}

Signature ConnectionAgent::SignWithFlags(std::string_view format, ByteView keyBlob, ByteView data,
                                         std::uint32_t flags) {
    if (bound_) fail();
    return backend_.Sign(context_, format, keyBlob, data, flags);
}

void ConnectionAgent::Extension(std::string_view name, ByteView contents) {
    // Answered before the bind state is looked at, so a ping succeeds even on a bound connection
    // and changes nothing.
    if (name == pingExtension) return;
    if (name != sessionBindExtension) fail(AgentErrorCode::unsupported);
    // Only the connection's first bind can be accepted, and nothing but its full
    // acceptance leaves the connection usable.
    const bool first = !bound_ && !authenticated_;
    // Set before the check, so that leaving by an exception keeps the connection bound. A first
    // valid bind ends with bound_ false and authenticated_ true; a second one finds authenticated_
    // set and leaves bound_ true for good.
    bound_ = true;
    if (!first || !acceptableSessionBind(contents)) fail();
    bound_ = false;
    authenticated_ = true;
}

// Goes from cheap size and form checks to the signature verification, and returns false at the
// first that fails. It changes no state; the caller decides what a refusal means.
bool acceptableSessionBind(ByteView contents) {
    if (contents.size() > maximumBindContents) return false;
    WireReader reader(contents);
    ByteView hostKey;
    ByteView sessionID;
    ByteView signature;
    if (!reader.readString(hostKey) || !reader.readString(sessionID) || !reader.readString(signature)) return false;
    // is-forwarding: exactly one boolean byte and nothing after it.
    const ByteView rest = reader.rest();
    if (rest.size() != 1 || rest[0] > 1) return false;
    // A forwarding byte of 1 is well formed, yet such a bind is still refused.
    if (rest[0] != 0) return false;
    if (sessionID.empty() || sessionID.size() > 1024) return false;
    if (signature.empty() || signature.size() > 8192) return false;
    const auto key = wire::parsePublicKey(hostKey);
    if (!key) return false;
    const auto parsed = wire::parseSignatureBlob(signature);
    if (!parsed) return false;
    // Format, blob and any further bytes, written again, give the signature.
    const Bytes again = Signature{parsed->algorithm, parsed->signature, parsed->rest}.encoded();
    // Catches a signature whose parsed parts do not account for its exact bytes, so that what is
    // verified is what was sent.
    if (!std::equal(again.begin(), again.end(), signature.begin(), signature.end())) return false;
    // The key comes from the host key field and the algorithm from the signature, so the two have
    // to fit each other. The signed data is the session id alone.
    return wire::verifyWithAlgorithm(*key, sessionID, parsed->algorithm, parsed->signature);
}

namespace {

Bytes single(std::uint8_t code) { return Bytes{code}; }

Bytes identities(ConnectionAgent& agent) {
    const std::vector<Key> keys = agent.List();
    WireWriter writer;
    writer.raw(Bytes{message::identitiesAnswer});
    writer.uint32(static_cast<std::uint32_t>(keys.size()));
    for (const Key& key : keys) {
        writer.string(key.blob);
        writer.string(key.comment);
    }
    return writer.take();
}

Bytes sign(ConnectionAgent& agent, ByteView fields) {
    WireReader reader(fields);
    ByteView keyBlob;
    ByteView data;
    std::uint32_t flags = 0;
    // All three fields must be there with nothing after them; a request with extra bytes fails
    // before the backend sees it.
    if (!reader.readString(keyBlob) || !reader.readString(data) || !reader.readUint32(flags) || !reader.empty())
        return single(message::failure);
    std::string_view format;
    // The format is the first string inside the key blob, not a field of the request. It is a view
    // into the request body, which must outlive the call.
    if (!WireReader(keyBlob).readText(format)) return single(message::failure);
    Signature signature = agent.SignWithFlags(format, keyBlob, data, flags);
    Bytes encoded = signature.encoded();
    // The encoded copy exists by now, so the parts can be wiped; that copy is wiped in turn once
    // the reply holds its bytes.
    base::secureWipe(signature.blob);
    base::secureWipe(signature.rest);
    WireWriter writer;
    writer.raw(Bytes{message::signResponse});
    writer.string(encoded);
    base::secureWipe(encoded);
    return writer.take();
}

Bytes extension(ConnectionAgent& agent, ByteView fields) {
    WireReader reader(fields);
    std::string_view name;
    if (!reader.readText(name)) return single(message::failure);
    // Caught here because replyTo would turn every exception into a plain failure, and a refused
    // bind has to be told apart from an unknown extension. Other exceptions still go on to
    // replyTo.
    try {
        agent.Extension(name, reader.rest());
    } catch (const AgentError& error) {
        return single(error.code() == AgentErrorCode::unsupported ? message::failure : message::extensionFailure);
    }
    return single(message::success);
}

}  // namespace

Bytes replyTo(ConnectionAgent& agent, ByteView body) {
    // Has to come first, since the type byte and the fields after it are taken without a further
    // size check.
    if (body.empty()) return single(message::failure);
    const ByteView fields = body.subspan(1);
    try {
        switch (body[0]) {
            case message::requestIdentities: return identities(agent);
            case message::signRequest: return sign(agent, fields);
            case message::extension: return extension(agent, fields);
            default: return single(message::failure);
        }
    } catch (const std::exception&) {
        // A refusal, a backend failure or memory exhaustion: the client sees one
        // failure reply and the connection goes on.
        return single(message::failure);
    }
}

}  // namespace velthor::sshagent::server
