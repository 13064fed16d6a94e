// The requests that the MCP tool script writes (tests/mcp/tool_requests.json,
// which the script's own tests check it against) pass the requester's gate and
// carry the context the core asks of an agent's request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <variant>

#include "protocol/realm_request.hpp"
#include "protocol/ssh_request.hpp"
#include "requester/requester_main.hpp"

namespace velthor::requester {
namespace {
namespace mcp_tool_requests_test {

// An access request, or an SSH request with context, names what, which model
// and where (an absolute path), and an access request has no SSH texts.
void expectAgentContext(const schema::RealmContext& context, bool access, const std::string& tool) {
    ASSERT_TRUE(context.description && context.model && context.path) << tool;
    EXPECT_TRUE(context.path->starts_with('/')) << tool;
    if (access) {
        EXPECT_FALSE(context.destination || context.sshOperation) << tool;
    }
}

TEST(McpToolRequests, EveryRequestOfTheScriptIsAdmitted) {
    std::ifstream file(VELTHOR_SOURCE_DIR "/tests/mcp/tool_requests.json");
    ASSERT_TRUE(file.good());
    const auto rows = nlohmann::json::parse(file);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        const auto tool = row.at("tool").get<std::string>();
        const std::string text = row.at("request").dump();
        const base::Bytes bytes(text.begin(), text.end());
        EXPECT_NO_THROW(admitRequest(bytes)) << tool;
        if (tool == "prepare_ssh") {
            const auto request = protocol::MacSSHCoreRequest::decode(bytes);
            expectAgentContext(std::get<protocol::ssh_operation::Prepare>(request.operation).context, false, tool);
            continue;
        }
        const auto request = protocol::MacRealmRequest::decode(bytes);
        if (const auto* access = std::get_if<protocol::realm_operation::Access>(&request.operation)) {
            EXPECT_FALSE(access->entries.empty());
            expectAgentContext(access->context, true, tool);
        } else {
            EXPECT_EQ(tool, "enroll_approver");
            EXPECT_TRUE(std::holds_alternative<protocol::realm_operation::EnrollApprover>(request.operation));
        }
    }
}

}  // namespace mcp_tool_requests_test
}  // namespace
}  // namespace velthor::requester
