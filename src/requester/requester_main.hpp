#pragma once
// The `requester` program: a local agent's way to ask the core for something.
//
// In this order, every failure ending the run with one line
// "velthor-error: <word>\n" on standard error and exit status 1 (nothing on
// standard output):
//  1. core dumps off;
//  2. standard input read in chunks of 4096 bytes to its end; once more than
//     16,384 bytes have arrived the read stops at once: "invalid";
//  3. the routing header {"domain": text} decoded ("unavailable" when it does
//     not decode: empty input, not JSON, no text domain);
//  4. the role gate, without contacting the core: "realm" must decode as a
//     realm request whose operation is access or enrollApprover, "ssh" as an
//     SSH core request whose operation is prepare ("unavailable" when it does
//     not decode); any other operation or domain (compared exactly):
//     "unauthorized";
//  5. the bytes as read, unchanged, sent to the core on the requester's
//     socket with a 905-second limit;
//  6. the reply written to standard output exactly, nothing added: exit 0.
// Error words: MacCoreIPCError by its case (unavailable, unauthorized,
// invalid, deadline), the same for an error reply of the core in the
// protocol's error domain; anything else "unavailable".
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include "base/bytes.hpp"

namespace velthor::requester {

inline constexpr std::size_t maximumRequestBytes = 16'384;
inline constexpr std::size_t readChunkBytes = 4096;
inline constexpr std::chrono::seconds coreTimeout{905};

// Sends the request to the core and answers its reply (MacCoreConnection with
// the role requester).
using PerformRequest = std::function<base::Bytes(base::Bytes request, std::chrono::seconds timeout)>;

struct RequesterStreams {
    int input = 0;
    int output = 1;
    int error = 2;
};

// The request bytes of `fd`; MacCoreIPCError(invalidRequest) past the limit,
// MacCoreIPCError(unavailable) for a read error.
base::Bytes readRequest(int fd);

// Steps 3 and 4 on request bytes.
void admitRequest(base::ByteView request);

// The word of a failure for standard error.
std::string_view errorWord(const std::exception_ptr& error) noexcept;

// Steps 2 to 6; answers the exit status.
int runRequester(const RequesterStreams& streams, const PerformRequest& perform);

// The whole program: step 1, then runRequester on the standard streams with
// the core of this user's private runtime directory.
int runRequesterProgram();

}  // namespace velthor::requester
