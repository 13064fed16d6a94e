#include "fakes/approver/approver_tool.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <vector>

#include "VelthorApp/clients/realm_app_client.hpp"
#include "VelthorCore/realm_request_projection.hpp"
#include "fakes/approver/approver_push.hpp"
#include "platform/async/task.hpp"
#include "platform/failure.hpp"
#include "schema/raw_value.hpp"

namespace velthor::testing::approver {

namespace asio = boost::asio;

const char* errorText(UsageErrorCode code) noexcept {
    switch (code) {
        case UsageErrorCode::missingCommand:
            return "A command is required.";
        case UsageErrorCode::unknownCommand:
            return "The command is not one of list, approve, deny and wait.";
        case UsageErrorCode::missingRequestID:
            return "The command needs a request id.";
        case UsageErrorCode::invalidRequestID:
            return "A request id is the unpadded base64url text of 32 bytes.";
        case UsageErrorCode::unexpectedArgument:
            return "The command takes fewer arguments.";
    }
    return "The arguments are not understood.";
}

std::string requestIDText(base::ByteView requestID) { return base::encodeBase64URL(requestID); }

Command parseArguments(std::span<const std::string_view> arguments) {
    if (arguments.empty()) {
        throw UsageError(UsageErrorCode::missingCommand);
    }
    const std::string_view name = arguments[0];
    Command command;
    std::size_t takes = 1;
    if (name == "list") {
        command.kind = CommandKind::list;
    } else if (name == "wait") {
        command.kind = CommandKind::wait;
    } else if (name == "approve" || name == "deny") {
        command.kind = name == "approve" ? CommandKind::approve : CommandKind::deny;
        takes = 2;
        if (arguments.size() < 2) {
            throw UsageError(UsageErrorCode::missingRequestID);
        }
        // Only the canonical text: a padded or otherwise re-encodable variant is
        // refused, so that one request has exactly one id text.
        auto bytes = base::decodeBase64URL(arguments[1]);
        if (!bytes || bytes->size() != ipc::realmRequestIDBytes || base::encodeBase64URL(*bytes) != arguments[1]) {
            throw UsageError(UsageErrorCode::invalidRequestID);
        }
        command.requestID = std::move(*bytes);
    } else {
        throw UsageError(UsageErrorCode::unknownCommand);
    }
    if (arguments.size() > takes) {
        throw UsageError(UsageErrorCode::unexpectedArgument);
    }
    return command;
}

ipc::MacRealmRequest decideRequest(const schema::RealmPresentationRequest& request, bool approve) {
    ipc::realm_operation::Decide decide;
    decide.requestID = request.requestID;
    decide.requestDigest = request.digest;
    decide.approve = approve;
    if (approve) {
        decide.selections = core::approvalSelections(request, {});
    }
    return ipc::MacRealmRequest(std::move(decide));
}

std::string pendingLine(const schema::RealmPresentationRequest& request) {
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
    if (request.context.clientName) {
        line["client"] = *request.context.clientName;
    }
    return line.dump();
}

std::string decisionText(const ipc::MacRealmDecisionResult& result) {
    if (const auto* failed = std::get_if<ipc::decision_result::Failed>(&result)) {
        return "failed: " + std::string(schema::rawValue(failed->reason));
    }
    if (std::holds_alternative<ipc::decision_result::AlreadyDecided>(result)) {
        return "alreadyDecided";
    }
    return "completed";
}

namespace {

// The pending request with this id; RealmRequestError.unavailable when the core
// lists none.
schema::RealmPresentationRequest pendingRequest(const schema::RealmSnapshot& snapshot, const base::Bytes& id) {
    for (const auto& request : snapshot.requests) {
        if (request.requestID == id) {
            return request;
        }
    }
    throw schema::RealmRequestError::unavailable();
}

asio::awaitable<int> decide(const app::RealmAppIO& io, base::Bytes id, bool approve) {
    const schema::RealmSnapshot snapshot = co_await io.loadRealmSnapshot();
    const schema::RealmPresentationRequest request = pendingRequest(snapshot, id);
    const ipc::MacRealmRequest message = decideRequest(request, approve);
    auto operation = std::get<ipc::realm_operation::Decide>(message.operation);
    const ipc::MacRealmDecisionResult result = co_await io.requestDecision(std::move(operation));
    std::cout << decisionText(result) << std::endl;
    co_return ipc::decisionCompleted(result) ? 0 : 1;
}

asio::awaitable<int> run(Command command) {
    const app::RealmAppIO io = app::RealmAppIO::live();
    switch (command.kind) {
        case CommandKind::list: {
            const schema::RealmSnapshot snapshot = co_await io.loadRealmSnapshot();
            for (const auto& request : snapshot.requests) {
                std::cout << pendingLine(request) << "\n";
            }
            std::cout << std::flush;
            co_return 0;
        }
        case CommandKind::approve:
        case CommandKind::deny:
            co_return co_await decide(io, std::move(command.requestID), command.kind == CommandKind::approve);
        case CommandKind::wait:
            co_return co_await waitForPush(io);
    }
    co_return 2;
}

}  // namespace

int runApprover(int argc, char** argv) {
    Command command;
    try {
        const std::vector<std::string_view> arguments(argv + 1, argv + argc);
        command = parseArguments(arguments);
    } catch (const UsageError& error) {
        std::cerr << "velthor-approver: " << error.what() << "\n" << usageText;
        return 2;
    }
    asio::io_context context;
    auto task = platform::async::spawn(context.get_executor(), run(std::move(command)));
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
