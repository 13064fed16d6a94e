/*
 * Runs the requester from input to exit status with in-memory files as its streams and a function
 * in place of the core. runWith collects everything observable in a RequesterRun: status, both
 * outputs, what was sent and how much input was taken. The tests then cover admitted requests,
 * refused ones, the size limit, and the error word for each kind of core failure.
 */
#include "requester/requester_main.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/mac_core_identity.hpp"
#include "platform/ipc/client.hpp"

namespace velthor::requester {
namespace {
namespace requester_main_test {

using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;

// An anonymous in-memory file: the program's standard streams in these tests.
class MemoryFile {
public:
    // The contents are written and the offset is set back to the start, so the program reads them
    // from the first byte.
    explicit MemoryFile(const std::string& contents = "") : fd_(::memfd_create("requester-test", 0)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create failed");
        if (!contents.empty() && ::write(fd_, contents.data(), contents.size()) != ssize_t(contents.size()))
            throw std::runtime_error("write failed");
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it twice.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }
    // How far the program read or wrote.
    off_t position() const { return ::lseek(fd_, 0, SEEK_CUR); }
    // Finding the size moves the offset to the end, so position() has to be asked first on a file
    // where both are wanted. pread itself leaves the offset alone.
    std::string contents() const {
        std::string text(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        if (::pread(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) throw std::runtime_error("pread failed");
        return text;
    }

private:
    int fd_;
};

// A valid realm access request; the tests pad it with spaces to reach a chosen size without
// changing its meaning.
const std::string accessRequest =
    R"({"domain":"realm","operation":{"access":{"entries":[{"item":"GitHub","permission":"read","vault":"Work"}],"context":{"clientName":"agent"}}}})";

// `request` followed by spaces up to `size` bytes (still one JSON document).
std::string padded(const std::string& request, std::size_t size) { return request + std::string(size - request.size(), ' '); }

struct RequesterRun {
    // Starts at a value the program does not return, as its exit status is 0 or 1.
    int status = -1;
    std::string output;
    std::string error;
    std::vector<std::string> sent;  // what reached the core
    off_t consumed = 0;             // bytes taken from standard input
};

// `core` plays the core's part: it returns the reply or throws the failure under test.
RequesterRun runWith(const std::string& input, const std::function<base::Bytes()>& core) {
    MemoryFile in(input), out, err;
    RequesterRun run;
    const PerformRequest perform = [&](base::Bytes request, std::chrono::seconds timeout) {
        // Recorded before `core` runs, so a request counts as sent even when the core then fails.
        run.sent.emplace_back(request.begin(), request.end());
        // The limit is written out as a number, so changing coreTimeout makes the tests fail.
        EXPECT_EQ(timeout, std::chrono::seconds(905));
        return core();
    };
    run.status = runRequester({.input = in.fd(), .output = out.fd(), .error = err.fd()}, perform);
    run.output = out.contents();
    run.error = err.contents();
    // The program's reads advanced this shared offset, which makes it the count of bytes consumed.
    run.consumed = in.position();
    return run;
}

base::Bytes coreReply() {
    const std::string reply = R"({"outcome":"approved"})";
    return base::Bytes(reply.begin(), reply.end());
}

TEST(RequesterProgram, SendsAnAllowedRequestUnchangedAndWritesTheReplyExactly) {
    const std::string ssh =
        R"({"domain":"ssh","operation":{"prepare":{"vault":"v","item":"i","context":{"clientName":"git"}}}})";
    // The leading space and the domain placed after the operation would be lost if the request
    // were decoded and encoded again, so this input shows that the original bytes are sent.
    const std::string enroll =
        R"( {"operation":{"enrollApprover":{"devicePublicKey":"k","roles":["approver"]}}, "domain":"realm"})";
    // The padded request is exactly 16,384 bytes long, the largest size that passes.
    for (const std::string& input : {padded(accessRequest, maximumRequestBytes), ssh, enroll}) {
        const RequesterRun run = runWith(input, coreReply);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, R"({"outcome":"approved"})");
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.sent, std::vector<std::string>{input});
    }
}

TEST(RequesterProgram, RefusesWithOneWordAndContactsTheCoreOnlyForAllowedRequests) {
    struct Case {
        std::string input;
        const char* word;
    };
    // The first input is one byte over the limit. Those that do not decode, in the header or in
    // the operation, give "unavailable"; well-formed ones outside the requester's role give
    // "unauthorized". "Realm" with a capital letter is refused because domains are compared
    // exactly.
    const Case cases[] = {
        {padded(accessRequest, maximumRequestBytes + 1), "invalid"},
        {"", "unavailable"},
        {"not json", "unavailable"},
        {R"({"domain":3})", "unavailable"},
        {R"({"operation":{"access":{}}})", "unavailable"},
        {R"({"domain":"realm","operation":{"access":{"entries":"none"}}})", "unavailable"},
        {R"({"domain":"ssh","operation":{"launch":{}}})", "unavailable"},
        {R"({"domain":"Realm","operation":{"pushStatus":{}}})", "unauthorized"},
        {R"({"domain":"token","operation":{"isPresent":{}}})", "unauthorized"},
        {R"({"domain":"realm","operation":{"snapshot":{}}})", "unauthorized"},
        {R"({"domain":"realm","operation":{"decide":{"requestID":"AA==","requestDigest":"AA==","approve":true,"selections":[]}}})",
         "unauthorized"},
        {R"({"domain":"ssh","operation":{"list":{}}})", "unauthorized"},
        {R"({"domain":"ssh","operation":{"sign":{"publicKey":"AA==","payload":"AA==","flags":0}}})", "unauthorized"},
    };
    for (const Case& c : cases) {
        const RequesterRun run = runWith(c.input, coreReply);
        EXPECT_EQ(run.status, 1) << c.input;
        EXPECT_EQ(run.error, "velthor-error: " + std::string(c.word) + "\n") << c.input;
        EXPECT_EQ(run.output, "") << c.input;
        // An empty list proves the refusal was made locally, before the core was asked.
        EXPECT_TRUE(run.sent.empty()) << c.input;
    }
}

TEST(RequesterProgram, StopsReadingAsSoonAsTheInputPassesTheLimit) {
    // With full chunks of 4,096 bytes, four reads reach 16,384, which is still allowed; the fifth
    // reaches 20,480 and stops the run, leaving the rest of the million bytes unread.
    const RequesterRun run = runWith(padded(accessRequest, 1'000'000), coreReply);
    EXPECT_EQ(run.error, "velthor-error: invalid\n");
    EXPECT_GT(run.consumed, off_t(maximumRequestBytes));
    // The upper bound allows one chunk past the limit, since the size is checked only after a
    // chunk has been added.
    EXPECT_LE(run.consumed, off_t(maximumRequestBytes + readChunkBytes));
}

TEST(RequesterProgram, NamesTheCoresFailureByItsCase) {
    using platform::ipc::RemoteError;
    // Must outlive the table below, whose functions hold it by reference.
    const std::string ipcDomain(protocol::MacCoreIdentity::errorDomain);
    struct Case {
        std::function<base::Bytes()> core;
        const char* word;
    };
    // The same words are expected from a local MacCoreIPCError and from a RemoteError carrying
    // codes 0 to 3 in the protocol's domain. Codes 7 and -1, code 2 in a different domain, and
    // unrelated exceptions, even a thrown int, all become "unavailable".
    const Case cases[] = {
        {[]() -> base::Bytes { throw MacCoreIPCError(MacCoreIPCErrorCode::deadline); }, "deadline"},
        {[]() -> base::Bytes { throw MacCoreIPCError(MacCoreIPCErrorCode::invalidRequest); }, "invalid"},
        {[]() -> base::Bytes { throw MacCoreIPCError(MacCoreIPCErrorCode::unauthorized); }, "unauthorized"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, 0}); }, "unavailable"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, 1}); }, "unauthorized"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, 7}); }, "unavailable"},
        {[]() -> base::Bytes { throw RemoteError({"me.qlx.velthor.core.enrollment", 2}); }, "unavailable"},
        {[]() -> base::Bytes { throw std::runtime_error("connection reset"); }, "unavailable"},
        {[]() -> base::Bytes { throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable); }, "unavailable"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, 2}); }, "invalid"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, 3}); }, "deadline"},
        {[&]() -> base::Bytes { throw RemoteError({ipcDomain, -1}); }, "unavailable"},
        {[]() -> base::Bytes { throw boost::system::system_error(boost::asio::error::operation_aborted); },
         "unavailable"},
        {[]() -> base::Bytes { throw 7; }, "unavailable"},
    };
    for (const Case& c : cases) {
        const RequesterRun run = runWith(accessRequest, c.core);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.error, "velthor-error: " + std::string(c.word) + "\n");
        EXPECT_EQ(run.output, "");
        // The request was admitted and sent once: a failure of the core does not lead to a second
        // attempt.
        EXPECT_EQ(run.sent.size(), 1u);
    }
}

}  // namespace requester_main_test
}  // namespace
}  // namespace velthor::requester
