#pragma once
// The approver stand-in: a small command-line tool that plays the app's part in
// an approval until the desktop app exists. It talks to the core over the ui
// socket ("me.qlx.velthor.core.sock") as the app does, and takes the pushes at
// the app's push inbox.
//
//   velthor-approver list           one JSON line per pending request
//   velthor-approver status         the snapshot's state as one JSON line:
//                                   {"enabled", "realm", "canRequest",
//                                    "canApprove", "pending"}
//   velthor-approver approve <id> [<reuse seconds>]
//                                   approve, with the items the request pins;
//                                   with reuse seconds (300, 900 or 3600) an
//                                   SSH signature's approval leaves a lease
//   velthor-approver deny <id>      deny
//   velthor-approver wait           register the push inbox with the core, wait
//                                   for one push, print it, and have the core
//                                   receive the request it announces
//   velthor-approver pushes         the same for every push, the inbox kept
//                                   open until SIGINT or SIGTERM (the app's
//                                   push handling, for a whole session)
//
// and, to set a device up as the app's enrollment screen would:
//   velthor-approver public-key     print this device's public key (base58)
//   velthor-approver configure <file>
//                                   import the enrollment envelope in <file>
//   velthor-approver token <file>   store the service-account token in <file>
//                                   (its text, surrounding white space dropped)
//   velthor-approver sync           sync this device's vault replica (the
//                                   SSH agent lists the keys it holds); it
//                                   fails unless the sync completed
//   velthor-approver ssh-agent on|off
//                                   switch the core's SSH agent side on or off
//                                   (the setting the core keeps and reads at
//                                   its start), as the app's settings do
//
// <id> is a request id as `list` and the pushes write it: the unpadded
// base64url text of 32 bytes. Exit status: 0 done; 1 the core or the decision
// failed (a line on standard error says why); 2 bad arguments (usage on
// standard error).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/realm_reply.hpp"
#include "protocol/realm_request.hpp"
#include "base/bytes.hpp"
#include "base/typed_error.hpp"
#include "schema/presentation.hpp"

namespace velthor::testing::approver {

enum class UsageErrorCode {
    missingCommand,     // no arguments
    unknownCommand,     // a first argument that is no command
    missingRequestID,   // approve or deny without an id
    invalidRequestID,   // not the unpadded base64url text of 32 bytes
    unexpectedArgument, // more arguments than the command takes
    missingFile,        // configure or token without a file
    invalidReuse,       // reuse seconds not one of 300, 900 and 3600
    invalidSwitch,      // ssh-agent without "on" or "off"
};

const char* errorText(UsageErrorCode code) noexcept;

class UsageError : public base::TypedError<UsageErrorCode> {
public:
    using TypedError::TypedError;
};

enum class CommandKind { list, status, approve, deny, wait, pushes, publicKey, configure, token, sync, sshAgent };

struct Command {
    CommandKind kind = CommandKind::list;
    base::Bytes requestID;  // approve and deny: 32 bytes
    std::string file;       // configure and token
    std::optional<std::int64_t> reuseSeconds{};  // approve
    bool on = false;                              // ssh-agent

    bool operator==(const Command&) const = default;
};

inline constexpr std::string_view usageText =
    "usage: velthor-approver list | status | approve <request id> [300|900|3600] | deny <request id> | wait | pushes\n"
    "       velthor-approver public-key | configure <enrollment file> | token <token file>\n"
    "       velthor-approver sync | ssh-agent on|off\n";

// The arguments after the program name. Throws UsageError.
Command parseArguments(std::span<const std::string_view> arguments);

// The request id's text as the tool reads and writes it.
std::string requestIDText(base::ByteView requestID);

// The decide request for a pending request, as the app sends it: approve with
// the selections the approval core makes of the items the request pins
// (protocol::approvalSelections with none chosen) and the reuse seconds given,
// deny with neither.
protocol::MacRealmRequest decideRequest(const schema::RealmPresentationRequest& request, bool approve,
                                   std::optional<std::int64_t> reuseSeconds = std::nullopt);

// `list`'s line of a pending request: {"id", "operation", "access": [{vault,
// item, permission}], "client", "expiresAt"}, one line of JSON.
std::string pendingLine(const schema::RealmPresentationRequest& request);

// The token domain's request that stores `token` (its text with surrounding
// white space dropped) as the service-account token.
base::SecretBytes tokenReplaceRequest(std::string_view token);

// What went wrong with a sync, from the core's answer to it: nothing when the
// sync completed; the failure's name when it failed ("networkUnavailable");
// a sentence when the answer is no sync result at all.
std::optional<std::string> syncFailure(base::ByteView reply);

// The ssh domain's request that switches the SSH agent side on or off.
std::string sshAgentRequest(bool on);
// `status`'s line of a snapshot.
std::string statusLine(const schema::RealmSnapshot& snapshot);

// The result of a decision, as printed: "completed", "alreadyDecided" or
// "failed: <reason>".
std::string decisionText(const protocol::MacRealmDecisionResult& result);

// The program (parse, then talk to the core of this user).
int runApprover(int argc, char** argv);

}  // namespace velthor::testing::approver
