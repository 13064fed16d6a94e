#pragma once
// The wire bridge between the agent protocol server and the adapter: every
// list and sign of an SSH client becomes a numbered request handed to the
// adapter; the adapter's completion is checked before the client sees it (list
// entries must be well-formed SSH public keys, a signature must verify with the
// client's key and carry the format the flags require).
//
// Every failure is server::AgentError(signingUnavailable).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/secret_bytes.hpp"
#include "sshagent/server/agent.hpp"

namespace velthor::sshagent::bridge {

using server::Context;
using base::Bytes;
using base::ByteView;
using base::SecretBytes;

inline constexpr std::size_t completionLimit = 1048576;
inline constexpr std::size_t payloadLimit = 262144;
inline constexpr std::size_t maximumIdentities = 1000;
inline constexpr std::size_t commentLimit = 4096;

enum class RequestKind : std::int32_t { list = 1, sign = 2 };

// Hands a request to the adapter; called on the connection's thread.
using RequestFunction = std::function<void(std::uint64_t id, RequestKind kind, ByteView payload)>;
// Tells the adapter that a request was abandoned.
using CancelFunction = std::function<void(std::uint64_t id)>;

// Numbers requests and waits for their completions; one per process, shared by
// every server. A request is pending from its numbering until a completion
// takes it or its connection's context is cancelled (then the cancel function
// runs, unless a completion came first): it gets one or the other, never both.
class Registry {
public:
    // `next` is the last id handed out; the first id is next + 1.
    explicit Registry(std::uint64_t next = 0) noexcept : next_(next) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static Registry& shared();

    // Numbers the request (before `request` runs, so a completion during the
    // call is taken), calls `request`, waits for a completion or the context's
    // cancellation, and returns the completion's bytes for status 0. The
    // caller's bytes are wiped when it drops them.
    SecretBytes Call(const Context& context, RequestKind kind, ByteView payload, const RequestFunction& request,
                     const CancelFunction& cancel);

    // True when a pending request took the completion; false for an unknown id
    // or more than 1,048,576 bytes. Never waits.
    bool Complete(std::uint64_t id, std::int32_t status, ByteView bytes);

private:
    struct Slot;
    std::mutex mutex_;
    std::uint64_t next_;
    std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
};

// The agent server's backend over a registry.
class Backend final : public server::Backend {
public:
    Backend(Registry& registry, RequestFunction request, CancelFunction cancel)
        : registry_(registry), request_(std::move(request)), cancel_(std::move(cancel)) {}

    // A strict JSON array (at most 1000 entries) of {"blob", "format",
    // "comment"}: every blob an SSH public key of that format, every comment at
    // most 4096 bytes. One bad entry fails the whole list.
    std::vector<server::Key> List(const Context& context) override;
    // Refused before any request: data over 262144 bytes, or a key type and
    // flags other than ssh-rsa with 2 or 4, ssh-ed25519 with 0.
    server::Signature Sign(const Context& context, std::string_view format, ByteView keyBlob, ByteView data,
                          std::uint32_t flags) override;

private:
    Registry& registry_;
    RequestFunction request_;
    CancelFunction cancel_;
};

// The signature format a key type and flags require: "rsa-sha2-256" (ssh-rsa,
// 2), "rsa-sha2-512" (ssh-rsa, 4), "ssh-ed25519" (ssh-ed25519, 0); empty for
// every other pair.
std::string_view requiredSignatureFormat(std::string_view keyType, std::uint32_t flags) noexcept;

// The sign request text: {"public_key":..,"payload":..,"flags":..}, byte
// strings as padded standard base64.
SecretBytes signRequestText(ByteView keyBlob, ByteView data, std::uint32_t flags);

// The running servers of a process by handle. VelthorWireStart/Stop work on
// shared(); tests make their own.
class ServerTable {
public:
    ServerTable(Registry& registry, std::uint64_t next = 0) noexcept : registry_(registry), next_(next) {}
    ServerTable(const ServerTable&) = delete;
    ServerTable& operator=(const ServerTable&) = delete;
    ~ServerTable();

    static ServerTable& shared();

    // 0 on failure.
    std::uint64_t Start(std::string_view path, RequestFunction request, CancelFunction cancel);
    void Stop(std::uint64_t handle);

private:
    struct Server;
    Registry& registry_;
    std::mutex mutex_;
    std::uint64_t next_;
    std::map<std::uint64_t, std::shared_ptr<Server>> servers_;
};

}  // namespace velthor::sshagent::bridge
