/*
 * Throwaway keys and raw socket calls let a test play the client against a real agent connection.
 * The key classes yield a public blob and signatures over given data, which a test can compare
 * with what the server returns. The body builders lay out a request without its length, `frame`
 * puts the length in front, and `sendAll` writes the result. `readReply` hands back one frame with
 * its length still on, so the message type is at index 4.
 */
#pragma once
// Helpers of the agent and wire bridge tests: an Ed25519 key made with OpenSSL
// that signs in SSH form, agent frames, and the client end of a connection.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::sshagent::server::testing {

using base::Bytes;
using base::ByteView;

class TestEd25519Key {
public:
    TestEd25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~TestEd25519Key() { EVP_PKEY_free(key_); }
    // The destructor frees `key_`, so a copy would free the same key twice.
    TestEd25519Key(const TestEd25519Key&) = delete;
    TestEd25519Key& operator=(const TestEd25519Key&) = delete;

    Bytes blob() const {
        Bytes point(32);
        std::size_t size = point.size();
        EVP_PKEY_get_raw_public_key(key_, point.data(), &size);
        wire::PublicKey key;
        key.type = wire::KeyType::ed25519;
        key.point = point;
        return key.wire();
    }
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
    // one-shot `EVP_DigestSign`; the result is always 64 bytes.
    Bytes rawSignature(ByteView data) const {
        Bytes signature(64);
        std::size_t size = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature.data(), &size, data.data(), data.size());
        EVP_MD_CTX_free(context);
        return signature;
    }
    // string("ssh-ed25519") string(signature)
    Bytes signature(ByteView data) const { return wire::encodeSignatureBlob("ssh-ed25519", rawSignature(data)); }

private:
    EVP_PKEY* key_;
};

class TestRsaKey {
public:
    // The bit count is read as a variadic `size_t`, so a plain `int` literal here would have the
    // wrong type.
    TestRsaKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})) {}
    ~TestRsaKey() { EVP_PKEY_free(key_); }
    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;

    Bytes blob() const {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // OpenSSL allocates the number when the pointer passed in is null, which leaves this
        // method to free both.
        EVP_PKEY_get_bn_param(key_, "n", &n);
        EVP_PKEY_get_bn_param(key_, "e", &e);
        wire::PublicKey key;
        key.type = wire::KeyType::rsa;
        key.modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        key.exponent.resize(static_cast<std::size_t>(BN_num_bytes(e)));
        // `BN_bn2bin` writes big-endian without leading zeros, so each buffer is sized by
        // `BN_num_bytes`: 256 bytes for a 2048-bit modulus.
        BN_bn2bin(n, key.modulus.data());
        BN_bn2bin(e, key.exponent.data());
        BN_free(n);
        BN_free(e);
        return key.wire();
    }
    // "rsa-sha2-256" or "rsa-sha2-512" in SSH form.
    Bytes signature(std::string_view algorithm, ByteView data) const {
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
        Bytes signature(256);
        std::size_t size = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Every name other than "rsa-sha2-512" signs with SHA-256, while the blob below carries
        // the name exactly as given.
        EVP_DigestSignInit_ex(context, nullptr, algorithm == "rsa-sha2-512" ? "SHA512" : "SHA256", nullptr, nullptr,
                              key_, nullptr);
        EVP_DigestSign(context, signature.data(), &size, data.data(), data.size());
        EVP_MD_CTX_free(context);
        return wire::encodeSignatureBlob(algorithm, signature);
    }

private:
    EVP_PKEY* key_;
};

// One frame: 4-byte big-endian length and the body.
inline Bytes frame(ByteView body) {
    // A frame has the layout of an SSH string, so the body {27} becomes 00 00 00 01 1b.
    wire::WireWriter writer;
    writer.string(body);
    return writer.take();
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes sshString(ByteView bytes) {
    wire::WireWriter writer;
    writer.string(bytes);
    return writer.take();
}
inline Bytes sshString(std::string_view text) { return sshString(base::asBytes(text)); }

// `contents` goes in without a length of its own; the caller encodes any inner strings first.
inline Bytes extensionBody(std::string_view name, ByteView contents) {
    return concat({Bytes{27}, sshString(name), contents});
}

inline Bytes signBody(ByteView keyBlob, ByteView data, std::uint32_t flags) {
    wire::WireWriter writer;
    writer.raw(Bytes{13});
    writer.string(keyBlob);
    writer.string(data);
    writer.uint32(flags);
    return writer.take();
}

// Returns quietly when the peer has gone, and MSG_NOSIGNAL keeps that from ending the test process
// with SIGPIPE. The caller learns of it from the next read.
inline void sendAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

// The next reply frame (length field included); nullopt when the connection
// closes, or nothing arrives within `wait`.
inline std::optional<Bytes> readReply(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // `wait` applies to each poll afresh, so a reply that trickles in may take longer in total.
    Bytes out;
    auto readSome = [&](std::size_t want) {
        while (out.size() < want) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
            std::uint8_t buffer[4096];
            // Never asks for more than this frame still lacks, so the bytes of a following reply
            // stay in the socket for the next call.
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
            if (got <= 0) return false;
            out.insert(out.end(), buffer, buffer + got);
        }
        return true;
    };
    if (!readSome(4)) return std::nullopt;
    const std::size_t length = (std::size_t{out[0]} << 24) | (std::size_t{out[1]} << 16) |
                               (std::size_t{out[2]} << 8) | std::size_t{out[3]};
    // The target counts from the start of `out`, header included: a length of 5 reads on until 9
    // bytes are held.
    if (!readSome(4 + length)) return std::nullopt;
    return out;
}

// True when the peer closed the connection (end of input) within `wait`.
inline bool closedByPeer(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
    std::uint8_t byte = 0;
    // A reset counts as closed too. Unread data makes the result false and costs the stream one
    // byte.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace velthor::sshagent::server::testing
