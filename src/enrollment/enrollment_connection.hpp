#pragma once
// The client of the enrollment service, used by the app and the core.
//
// Each call starts the `enrollment` program with one end of a new socketpair as
// its descriptor 3 (the caller keeps the only other end), sends the handshake
// and one request, and closes its end when the call ends, however it ends;
// the service then cancels what it still runs and exits, and the client reaps
// it in the background. The first of these ends the call:
// - the caller's cancellation: the cancellation error (a caller that is already
//   cancelled starts nothing);
// - the program cannot be started, the connection fails or ends before a
//   reply, or the handshake is not echoed: helperUnavailable;
// - an error reply: the EnrollmentAuthorizationError of its code, or
//   invalidCredential for a code that names no case;
// - a data reply: its text.
// No deadline of its own: a caller that needs one puts it around the call.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "enrollment/enrollment_protocol.hpp"

namespace velthor::enrollment {

namespace asio = boost::asio;

class MacEnrollmentConnection {
public:
    // The title the setup screens offer for the root item.
    static constexpr std::string_view defaultRealmItemTitle = "Velthor Root Key Pair";

    // `program` is the bundle's libexec/velthor/enrollment.
    explicit MacEnrollmentConnection(std::filesystem::path program) : program_(std::move(program)) {}

    asio::awaitable<void> checkCLI() const;
    // Decoding failures of the result are thrown as the JSON layer's errors.
    asio::awaitable<std::vector<MacEnrollmentVault>> listVaults() const;
    asio::awaitable<std::string> enrollRealm(std::string devicePublicKey, std::string vaultID, std::string itemTitle,
                                             bool canApprove) const;
    asio::awaitable<std::string> enrollRealmRequester(std::string devicePublicKey, std::string vaultID,
                                                      std::string itemTitle) const;
    asio::awaitable<std::string> enrollDevice(std::string devicePublicKey, std::string realm, std::string origin,
                                              std::vector<std::string> roles, std::string vaultID,
                                              std::string itemTitle) const;

    // One call with any request.
    asio::awaitable<std::string> call(MacEnrollmentRequest request) const;

private:
    std::filesystem::path program_;
};

}  // namespace velthor::enrollment
