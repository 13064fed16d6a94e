/*
 * Turns a command line into one exchange with the core and an exit status. parseArguments checks
 * the arguments before anything is sent, and runApprover then drives the coroutine run on its own
 * io_context until it ends. run owns the command and the RealmAppIO, and passes them on by
 * reference or by move to decide, setUp or the push functions. The builders of requests and output
 * lines outside the unnamed namespace do no input or output, so they can be called without a core.
 * Failures travel as exceptions up to runApprover, except where a reply itself tells of one and
 * the command returns 1.
 */
#include "fakes/approver/approver_tool.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <iostream>
#include <stdexcept>
#include <vector>

#include "app/clients/realm_app_client.hpp"
#include "fakes/approver/approver_push.hpp"
#include "base/base64.hpp"
#include "platform/async/task.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"
#include "protocol/approval_selections.hpp"
#include "schema/json_codec.hpp"
#include "schema/raw_value.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::testing::approver {

namespace asio = boost::asio;

// The switch has no default, so a compiler can warn about an enumerator without a text. The last
// return serves values outside the enumeration.
const char* errorText(UsageErrorCode code) noexcept {
    switch (code) {
        case UsageErrorCode::missingCommand:
            return "A command is required.";
        case UsageErrorCode::unknownCommand:
            return "The command is not one of list, status, approve, deny, wait, pushes, public-key, configure, token, "
                   "sync and ssh-agent.";
        case UsageErrorCode::missingRequestID:
            return "The command needs a request id.";
        case UsageErrorCode::invalidRequestID:
            return "A request id is the unpadded base64url text of 32 bytes.";
        case UsageErrorCode::unexpectedArgument:
            return "The command takes fewer arguments.";
        case UsageErrorCode::missingFile:
            return "The command needs a file.";
        case UsageErrorCode::invalidReuse:
            return "Reuse seconds are 300, 900 or 3600.";
        case UsageErrorCode::invalidSwitch:
            return "ssh-agent takes on or off.";
    }
    return "The arguments are not understood.";
}

// The counterpart of the decoding in parseArguments: an id copied from the output of list is
// accepted by approve and deny as it stands.
std::string requestIDText(base::ByteView requestID) { return base::encodeBase64URL(requestID); }

Command parseArguments(std::span<const std::string_view> arguments) {
    if (arguments.empty()) {
        throw UsageError(UsageErrorCode::missingCommand);
    }
    const std::string_view name = arguments[0];
    Command command;
    // The number of arguments the command may have, its own name included. Each branch raises it
    // as needed and the check at the end compares: "list x" has 2 against 1 and is refused.
    std::size_t takes = 1;
    if (name == "list") {
        command.kind = CommandKind::list;
    } else if (name == "status") {
        command.kind = CommandKind::status;
    } else if (name == "wait") {
        command.kind = CommandKind::wait;
    } else if (name == "pushes") {
        command.kind = CommandKind::pushes;
    } else if (name == "approve" || name == "deny") {
        command.kind = name == "approve" ? CommandKind::approve : CommandKind::deny;
        takes = 2;
        if (arguments.size() < 2) {
            throw UsageError(UsageErrorCode::missingRequestID);
        }
        // Only the canonical text: a padded or otherwise re-encodable variant is
        // refused, so that one request has exactly one id text.
        auto bytes = base::decodeBase64URL(arguments[1]);
        // 32 bytes are 256 bits, but their 43 characters hold 258. The two spare bits would let
        // several last characters stand for the same bytes, and only encoding again and comparing
        // tells them apart. The null test must come first, as the others read the decoded bytes.
        if (!bytes || bytes->size() != protocol::realmRequestIDBytes || base::encodeBase64URL(*bytes) != arguments[1]) {
            throw UsageError(UsageErrorCode::invalidRequestID);
        }
        command.requestID = std::move(*bytes);
        // Only approve looks at a third argument. For deny the limit stays at 2, so "deny <id>
        // 300" ends as an unexpected argument instead of being ignored.
        if (command.kind == CommandKind::approve && arguments.size() >= 3) {
            takes = 3;
            const std::string_view reuse = arguments[2];
            // Compared as text, so "0300" or "+300" is refused, and the conversion below can't
            // fail.
            if (reuse != "300" && reuse != "900" && reuse != "3600") {
                throw UsageError(UsageErrorCode::invalidReuse);
            }
            command.reuseSeconds = std::stoll(std::string(reuse));
        }
    } else if (name == "sync") {
        command.kind = CommandKind::sync;
    } else if (name == "ssh-agent") {
        command.kind = CommandKind::sshAgent;
        takes = 2;
        // The size is tested before arguments[1] is read; the same order holds in the other
        // branches that take an argument.
        if (arguments.size() < 2 || (arguments[1] != "on" && arguments[1] != "off")) {
            throw UsageError(UsageErrorCode::invalidSwitch);
        }
        command.on = arguments[1] == "on";
    } else if (name == "public-key") {
        command.kind = CommandKind::publicKey;
    } else if (name == "configure" || name == "token") {
        command.kind = name == "configure" ? CommandKind::configure : CommandKind::token;
        takes = 2;
        // Only an absent or empty path is refused here. Whether the file exists shows when
        // fileText reads it, and then gives exit status 1, not 2.
        if (arguments.size() < 2 || arguments[1].empty()) {
            throw UsageError(UsageErrorCode::missingFile);
        }
        command.file = std::string(arguments[1]);
    } else {
        throw UsageError(UsageErrorCode::unknownCommand);
    }
    // Comes after the checks of the single arguments, so "approve <id> 5 x" is reported for its
    // reuse seconds and not for the extra argument.
    if (arguments.size() > takes) {
        throw UsageError(UsageErrorCode::unexpectedArgument);
    }
    return command;
}

// Id and digest are taken from the same listed request, so that they belong together in the
// decision.
protocol::MacRealmRequest decideRequest(const schema::RealmPresentationRequest& request, bool approve,
                                   std::optional<std::int64_t> reuseSeconds) {
    protocol::realm_operation::Decide decide;
    decide.requestID = request.requestID;
    decide.requestDigest = request.digest;
    decide.approve = approve;
    // A denial carries neither selections nor reuse seconds, even when the caller passes some.
    if (approve) {
        decide.selections = protocol::approvalSelections(request, {});
        decide.reuseSeconds = reuseSeconds;
    }
    return protocol::MacRealmRequest(std::move(decide));
}

// For " ab\n" the trimmed text is "ab", its base64 text YWI=, and the request
// {"domain":"token","operation":{"replace":{"_0":"YWI="}}}. Base64 has no character that JSON must
// escape, which is why the text can be put together by hand.
base::SecretBytes tokenReplaceRequest(std::string_view token) {
    constexpr std::string_view blank = " \t\r\n";
    const std::size_t first = token.find_first_not_of(blank);
    const std::size_t last = token.find_last_not_of(blank);
    // A token of white space alone has no first character to keep; substr would throw on npos, so
    // this case gives an empty text. Otherwise both ends are included: in " ab\n" first is 1 and
    // last is 2, so the length is 2.
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view() : token.substr(first, last - first + 1);
    std::string encoded = base::encodeBase64(base::ByteView(reinterpret_cast<const std::uint8_t*>(trimmed.data()),
                                                           trimmed.size()));
    std::string text = R"({"domain":"token","operation":{"replace":{"_0":")" + encoded + R"("}}})";
    // Has to be built before the wiping below, as it takes its content from text.
    base::SecretBytes request{std::string_view(text)};
    // A plain memset on a buffer that is about to go away may be optimized out; OPENSSL_cleanse is
    // made not to be.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    OPENSSL_cleanse(text.data(), text.size());
    return request;
}

std::optional<std::string> syncFailure(base::ByteView reply) {
    schema::VaultSyncResult result;
    // Only a reply that can't be decoded becomes a sentence; any other exception goes on to the
    // caller.
    try {
        result = schema::decodeJsonData<schema::VaultSyncResult>(reply);
    } catch (const schema::JsonDecodingError&) {
        return "the core's answer is not a sync result";
    }
    if (const auto failure = result.failure()) {
        return std::string(schema::rawValue(*failure));
    }
    return std::nullopt;
}

// For true this gives {"domain":"ssh","operation":{"enabled":{"_0":true}}}.
std::string sshAgentRequest(bool on) {
    return std::string(R"({"domain":"ssh","operation":{"enabled":{"_0":)") + (on ? "true" : "false") + "}}}";
}

std::string statusLine(const schema::RealmSnapshot& snapshot) {
    // Without a realm the key stays and holds null, so a reader of the line finds the same five
    // keys each time.
    nlohmann::json line = {{"enabled", snapshot.enabled},
                           {"realm", snapshot.realm ? nlohmann::json(*snapshot.realm) : nlohmann::json()},
                           {"canRequest", snapshot.canRequest},
                           {"canApprove", snapshot.canApprove},
                           {"pending", snapshot.requests.size()}};
    return line.dump();
}

std::string pendingLine(const schema::RealmPresentationRequest& request) {
    // Starts as an array, so a request without access entries prints [] and not null.
    nlohmann::json access = nlohmann::json::array();
    for (const auto& entry : request.access) {
        access.push_back({{"vault", entry.access.vault},
                          {"item", entry.access.item},
                          {"permission", std::string(schema::rawValue(entry.access.permission))}});
    }
    nlohmann::json line = {{"id", requestIDText(request.requestID)},
                           {"operation", request.operation},
                           {"access", std::move(access)},
                           {"expiresAt", request.expiresAt}};
    // The client key is left out when the request names no client, unlike the realm in statusLine.
    if (request.context.clientName) {
        line["client"] = *request.context.clientName;
    }
    // dump() without an indent writes no line breaks and escapes those inside strings, which keeps
    // each request on one line.
    return line.dump();
}

// Whatever is neither Failed nor AlreadyDecided prints as completed, so a new alternative of the
// result needs its own branch here. The exit status doesn't come from this text: decide asks
// protocol::decisionCompleted.
std::string decisionText(const protocol::MacRealmDecisionResult& result) {
    if (const auto* failed = std::get_if<protocol::decision_result::Failed>(&result)) {
        return "failed: " + std::string(schema::rawValue(failed->reason));
    }
    if (std::holds_alternative<protocol::decision_result::AlreadyDecided>(result)) {
        return "alreadyDecided";
    }
    return "completed";
}

namespace {

// The pending request with this id; RealmRequestError.unavailable when the core
// lists none.
schema::RealmPresentationRequest pendingRequest(const schema::RealmSnapshot& snapshot, const base::Bytes& id) {
    // Compares the raw bytes, not the id text, and returns a copy that doesn't depend on the
    // snapshot.
    for (const auto& request : snapshot.requests) {
        if (request.requestID == id) {
            return request;
        }
    }
    throw schema::RealmRequestError::unavailable();
}

// Loads the snapshot first, because the command line has only the id while the decision also needs
// the digest and the items of the request. An id that isn't listed throws before any decision is
// sent.
asio::awaitable<int> decide(const app::clients::RealmAppIO& io, base::Bytes id, bool approve,
                            std::optional<std::int64_t> reuseSeconds) {
    const schema::RealmSnapshot snapshot = co_await io.loadRealmSnapshot();
    const schema::RealmPresentationRequest request = pendingRequest(snapshot, id);
    const protocol::MacRealmRequest message = decideRequest(request, approve, reuseSeconds);
    // decideRequest always fills the message with a Decide, so this get can't throw.
    // requestDecision wants the operation itself, not the message around it.
    auto operation = std::get<protocol::realm_operation::Decide>(message.operation);
    const protocol::MacRealmDecisionResult result = co_await io.requestDecision(std::move(operation));
    std::cout << decisionText(result) << std::endl;
    co_return protocol::decisionCompleted(result) ? 0 : 1;
}

// The content of a file the user named, at most 64 KiB.
std::string fileText(const std::string& path) {
    auto bytes = platform::readFile(path, 64 * 1024);
    // An absent file comes back as an empty optional; thrown from here, it ends the command with
    // exit status 1.
    if (!bytes) {
        throw std::runtime_error("no such file: " + path);
    }
    return std::string(bytes->begin(), bytes->end());
}

// Sends one request of the enrollment screen's kind over the ui socket.
asio::awaitable<base::Bytes> sendAsApp(const app::clients::RealmAppIO& io, base::Bytes request) {
    co_return co_await io.perform(std::move(request), app::clients::RealmAppIO::requestTimeout,
                                  protocol::MacCoreClientRole::ui);
}

// Both references point into the frame of run, which awaits this coroutine and so outlives it.
// Only the five kinds that run sends here may arrive, since the default branch takes whatever is
// left for token.
asio::awaitable<int> setUp(const app::clients::RealmAppIO& io, const Command& command) {
    switch (command.kind) {
        case CommandKind::publicKey: {
            base::Bytes request = protocol::MacRealmRequest(protocol::realm_operation::PublicKey()).encoded();
            const base::Bytes reply = co_await sendAsApp(io, std::move(request));
            std::cout << std::string(reply.begin(), reply.end()) << std::endl;
            co_return 0;
        }
        case CommandKind::configure: {
            const std::string document = fileText(command.file);
            protocol::realm_operation::Configure configure;
            configure.document = base::Bytes(document.begin(), document.end());
            base::Bytes request = protocol::MacRealmRequest(std::move(configure)).encoded();
            co_await sendAsApp(io, std::move(request));
            co_return 0;
        }
        case CommandKind::sync: {
            base::Bytes request = protocol::MacRealmRequest(protocol::realm_operation::SyncVaults()).encoded();
            const base::Bytes reply = co_await sendAsApp(io, std::move(request));
            // A reply that arrives is not yet a success: the sync may have failed, and syncFailure
            // reads that from the reply.
            if (const std::optional<std::string> failure = syncFailure(reply)) {
                std::cerr << "velthor-approver: the vault sync failed: " << *failure << "\n";
                co_return 1;
            }
            co_return 0;
        }
        case CommandKind::sshAgent: {
            const std::string text = sshAgentRequest(command.on);
            const base::Bytes reply = co_await sendAsApp(io, base::Bytes(text.begin(), text.end()));
            // With false as the last argument a parse error gives a discarded value instead of an
            // exception, so an empty or garbled reply ends in the message below.
            const auto answer = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
            if (answer.is_discarded()) {
                std::cerr << "velthor-approver: the core's answer is not JSON\n";
                co_return 1;
            }
            co_return 0;
        }
        // This is the token command, the one kind run passes on that has no case above.
        default: {
            std::string token = fileText(command.file);
            base::SecretBytes request = tokenReplaceRequest(token);
            // Only after the request is built, as tokenReplaceRequest reads the token from this
            // buffer.
            OPENSSL_cleanse(token.data(), token.size());
            base::Bytes bytes(request.span().begin(), request.span().end());
            const base::Bytes reply = co_await sendAsApp(io, std::move(bytes));
            const auto answer = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
            // Success is an object with the key "success". Otherwise only the first key of the
            // reply is printed, not its content, and is_object() guards that too, because key()
            // throws on anything but an object.
            if (!answer.is_object() || !answer.contains("success")) {
                std::cerr << "velthor-approver: the core did not store the token: "
                          << (answer.is_object() && !answer.empty() ? answer.begin().key() : "no answer") << "\n";
                co_return 1;
            }
            co_return 0;
        }
    }
}

// Takes the command by value: the coroutine runs later, inside context.run(), when a reference to
// the caller's temporary would be dangling.
asio::awaitable<int> run(Command command) {
    // Lives in this frame until the command is done, which is what allows the coroutines awaited
    // below to hold it by reference.
    const app::clients::RealmAppIO io = app::clients::RealmAppIO::live();
    switch (command.kind) {
        case CommandKind::list: {
            const schema::RealmSnapshot snapshot = co_await io.loadRealmSnapshot();
            for (const auto& request : snapshot.requests) {
                std::cout << pendingLine(request) << "\n";
            }
            std::cout << std::flush;
            co_return 0;
        }
        case CommandKind::status: {
            const schema::RealmSnapshot snapshot = co_await io.loadRealmSnapshot();
            std::cout << statusLine(snapshot) << std::endl;
            co_return 0;
        }
        case CommandKind::approve:
        case CommandKind::deny:
            // Moving the id out leaves kind and reuseSeconds untouched, so the order in which the
            // arguments are evaluated doesn't matter.
            co_return co_await decide(io, std::move(command.requestID), command.kind == CommandKind::approve,
                                      command.reuseSeconds);
        case CommandKind::wait:
            co_return co_await waitForPush(io);
        case CommandKind::pushes:
            co_return co_await takePushes(io);
        case CommandKind::publicKey:
        case CommandKind::configure:
        case CommandKind::token:
        case CommandKind::sync:
        case CommandKind::sshAgent:
            co_return co_await setUp(io, command);
    }
    // Reached only with a kind outside the enumeration, as every enumerator returns above.
    co_return 2;
}

}  // namespace

int runApprover(int argc, char** argv) {
    Command command;
    try {
        // Skips the program name and so needs an argc of at least 1. The views point into argv,
        // which lasts as long as the program.
        const std::vector<std::string_view> arguments(argv + 1, argv + argc);
        command = parseArguments(arguments);
    } catch (const UsageError& error) {
        std::cerr << "velthor-approver: " << error.what() << "\n" << usageText;
        // Returned before an io_context exists, so bad arguments never reach the core.
        return 2;
    }
    asio::io_context context;
    auto task = platform::async::spawn(context.get_executor(), run(std::move(command)));
    // Returns once no work is left, so the task has ended by the time its result is taken.
    // takeResult then gives the exit status or throws what run threw.
    context.run();
    try {
        return task.takeResult();
    } catch (...) {
        // Only the failure's type and case: texts may carry request bytes.
        std::cerr << "velthor-approver: " << platform::describeFailure(std::current_exception()) << "\n";
        return 1;
    }
}

}  // namespace velthor::testing::approver
