#pragma once
// Issuing realm enrollments: in the service, through `op run` (which starts this
// program again in a child mode with the root item's secrets in its
// environment) or in process right after the root item was created; and in the
// child, from those secrets.
//
// Child modes (the arguments after the program name, compared exactly):
//   "--issue-realm"                               roles requester
//   "--issue-realm-approver"                      roles requester, approver
//   "--issue-realm-device" <roles> <realm> <origin>
// The first two use the configured realm origin and check no realm. Exit
// statuses: 0 written; 3 a required variable missing; 5 bad arguments or
// roles, standard input missing, empty, over 256 bytes or not UTF-8, and every
// failure of issuing or writing other than 6; 6 the root public key is not the
// expected realm, or the root private key does not belong to it.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrollment/cli_child.hpp"
#include "identity/protocol_values.hpp"
#include "platform/bundle.hpp"

namespace velthor::enrollment {

class EnrollmentRootReference;

// What the service needs of its surroundings; injectable for tests.
struct MacEnrollmentSettings {
    CLILocations cli;
    // HOME of every `op` child.
    std::string home;
    // This program, which `op run` starts in a child mode; none when it cannot
    // be named (helperUnavailable then).
    std::optional<std::filesystem::path> executable;
    // The origin written into enrollments issued in this process.
    std::string realmOrigin;

    // The running program's: its home directory, /proc/self/exe, the origin
    // of its bundle's Info.json, and the installed locations of `op`.
    static MacEnrollmentSettings ofProcess(CLILocations cli = {});
};

// The environment variables of the child modes.
inline constexpr std::string_view rootPrivateKeyVariable = "VELTHOR_ENROLLMENT_ROOT_PRIVATE_KEY";
inline constexpr std::string_view rootPublicKeyVariable = "VELTHOR_ENROLLMENT_ROOT_PUBLIC_KEY";
inline constexpr std::string_view requestPublicKeyVariable = "VELTHOR_ENROLLMENT_REALM_REQUEST_PUBLIC_KEY";
inline constexpr std::string_view requestPrivateKeyVariable = "VELTHOR_ENROLLMENT_REALM_REQUEST_PRIVATE_KEY";

// The text with white space and line ends removed from both ends: every
// character of Unicode's White_Space property (the ASCII ones, U+0085, U+00A0,
// U+2028, U+3000, ...). Bytes that are no UTF-8 end the trimming there.
std::string_view trimWhitespace(std::string_view text) noexcept;

// Role names joined by ","; empty pieces dropped; only "requester" and
// "approver", approver required, none twice; sorted by raw name (approver
// first). invalidRequest otherwise.
std::vector<identity::RealmRole> parseEnrollmentRoles(std::string_view text);

// The built-in origin, used when Info.json has no text under "VelthorRealmOrigin".
std::string_view defaultRealmOrigin() noexcept;
// The text under "VelthorRealmOrigin" unchanged (empty included), else the default.
std::string configuredRealmOrigin(const std::optional<platform::InfoDictionary>& info);
// The same for the running program's bundle (default when it has no readable Info.json).
std::string configuredRealmOrigin();

// The base environment plus the references to the root item's fields.
ChildEnvironment issuanceEnvironment(const std::string& home, const EnrollmentRootReference& rootReference,
                                     bool includeRequestPrivateKey);

// `op run -- <this program> <mode arguments>` with the 65,536-byte output limit.
asio::awaitable<Bytes> runIssuance(const MacEnrollmentSettings& settings, std::vector<std::string> arguments,
                                   ChildEnvironment environment, Bytes input);

// The output of an issuing child as text; the bytes are wiped either way.
// invalidCredential for empty output or output that is not UTF-8.
std::string readIssuedEnrollment(Bytes& output);

asio::awaitable<std::string> issueRealmThroughCLI(const MacEnrollmentSettings& settings, const std::string& itemID,
                                                  const std::string& vaultID, bool canApprove,
                                                  const std::string& devicePublicKey);

// Checks in order: realm and device key are base58 compressed P-256 keys, the
// roles parse (invalidRequest); then `op` is located, the root item found and
// the child run in "--issue-realm-device" mode.
asio::awaitable<std::string> issueDeviceThroughCLI(const MacEnrollmentSettings& settings,
                                                   const std::string& devicePublicKey, const std::string& realm,
                                                   const std::string& origin, const std::vector<std::string>& roles,
                                                   const std::string& vaultID, const std::string& itemTitle);

// In process: requester and approver when a request private key is given,
// requester alone otherwise. The identity module's errors pass unchanged.
std::string issueRealmLocally(const std::string& origin, std::string_view rootPublicKey,
                              std::string_view rootPrivateKey, std::string_view requestPublicKey,
                              std::optional<std::string_view> requestPrivateKey, std::string_view devicePublicKey);

// Reads a variable of the process environment and removes it, wiping the
// original "NAME=VALUE" text in place, so that neither children nor
// /proc/self/environ see it any more. Not thread safe (call it while the
// process has one thread).
std::optional<std::string> takeEnvironmentVariable(std::string_view name);

// The child's issuance, reading the device key from `input` and writing the
// enrollment to `output`; returns the exit status.
int issueInChild(const std::vector<identity::RealmRole>& roles, const std::optional<std::string>& expectedRealm,
                 const std::string& origin, int input, int output);

// The child modes' dispatch over the whole argument vector (program path
// first): nullopt when there is no argument after the path (service mode),
// otherwise the exit status of the child mode, 5 for any other argument list.
std::optional<int> runChildMode(const std::vector<std::string>& arguments, int input, int output);

}  // namespace velthor::enrollment
