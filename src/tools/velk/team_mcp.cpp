// "velk team mcp": the velk-team tool server a team member's agent talks to. Every tool is one
// team operation (team_tools.hpp), made for the member the session's environment names
// (VELK_TEAM_ID, VELK_SESSION_ID).
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/daemon_client.hpp"
#include "tools/velk/mcp_server.hpp"
#include "tools/velk/team_tools.hpp"

namespace velk::tool {

namespace {

using json::Value;

// Treats a variable set to an empty text like one that is not set, so that an empty id cannot
// reach a request.
std::string require_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set; this tool serves a velkd team member");
    return v;
}

constexpr const char* kNoArgs = R"({"type":"object","properties":{}})";
// A template and not yet valid JSON: %EXTRA% sits directly after the last property. work_schema
// must replace it before the text is used as a schema.
constexpr const char* kWorkArgs =
    R"({"type":"object","properties":{"prompt":{"type":"string"},"name":{"type":"string"},"role":{"type":"string"},)"
    R"("agent":{"type":"string","enum":["claude","codex","opencode","openrouter"]},"model":{"type":"string"},)"
    R"("tier":{"type":"string","enum":["fast","balanced","deep"]},"permission_mode":{"type":"string","enum":["bypass","accept_edits","plan"]},)"
    R"("working_dir":{"type":"string"}%EXTRA%},"required":["prompt"]})";

// Fills the marker with further properties. extra is either empty or starts with a comma, because
// it follows a finished property. The 7 is the length of "%EXTRA%"; if the marker were renamed or
// removed, replace would cut the wrong length or throw std::out_of_range.
std::string work_schema(const std::string& extra) {
    std::string s = kWorkArgs;
    s.replace(s.find("%EXTRA%"), 7, extra);
    return s;
}

// An MCP client gives a request up after 60 s when it keeps the reference SDK's default time-out:
// a wait asked without a time-out of its own runs out, and is answered, well before that.
constexpr std::uint64_t kWaitWithinClientTimeoutMs = 50000;
// One property without a leading comma, so that it fits both a schema where it comes last and one
// where the caller adds the comma. The default in the text has to follow
// kWaitWithinClientTimeoutMs. The x delimiter is needed because the text itself contains a
// parenthesis followed by a quote, which would end a plain raw string.
constexpr const char* kTimeoutArg =
    R"x("timeout_ms":{"type":"integer","minimum":0,"description":"how long to wait, in milliseconds (default 50000, )x"
    R"x(within the 60 s an MCP client waits for an answer by default; at most 3600000)"})x";

// Gives a wait its time-out when the call brought none: {} becomes {"timeout_ms": 50000}, while
// {"timeout_ms": 5000} passes unchanged. It works on its own copy, so the caller's arguments stay
// as they were.
Value with_wait_default(Value args) {
    if (!arg(args, "timeout_ms")) {
        auto& members = args.as_object();
        // A member of that key which arg did not count as given is removed first. Otherwise the
        // object would hold the key twice, and which one a reader finds would depend on its order
        // of search.
        members.erase(
            std::remove_if(members.begin(), members.end(), [](const json::Member& m) { return m.key == "timeout_ms"; }),
            members.end());
        members.push_back({"timeout_ms", Value::u64(kWaitWithinClientTimeoutMs)});
    }
    return args;
}

// Declares the tools and binds each to a TeamTools method. The handlers hold their own copies of
// the shared pointer, so the TeamTools object lives as long as the server keeps them.
void add_team_tools(McpServer& server, std::shared_ptr<TeamTools> t) {
    using Run = std::string (TeamTools::*)(const Value&);
    // For tools that pass their arguments on untouched. The inner parentheses in the handler are
    // needed because a call binds tighter than the pointer-to-member operator.
    auto tool = [&](std::string name, std::string description, std::string schema, Run run) {
        server.add_tool({std::move(name), std::move(description), std::move(schema),
                         [t, run](const Value& a) { return ((*t).*run)(a); }});
    };
    // For the tools whose request the daemon holds open. A tool that waits for workers belongs
    // here; registered through tool, it would fall back to the longer default of the shell command
    // and could outlast the client.
    auto waiting_tool = [&](std::string name, std::string description, std::string schema, Run run) {
        server.add_tool({std::move(name), std::move(description), std::move(schema),
                         [t, run](const Value& a) { return ((*t).*run)(with_wait_default(a)); }});
    };
    tool("team_status", "The team roster: every member with its state, branch and result, and the queued assignments.",
         kNoArgs, &TeamTools::status);
    tool(
        "team_send", "Send a message to one team member (session id, member name, or \"leader\").",
        R"({"type":"object","properties":{"to":{"type":"string"},"message":{"type":"string"}},"required":["to","message"]})",
        &TeamTools::send);
    tool("team_broadcast", "Send a message to every other team member.",
         R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})",
         &TeamTools::broadcast);
    // No time-out property here, since an assignment is answered without waiting for the work.
    tool("team_assign", "Give work to a worker (started when needed, queued when the team is full); returns at once.",
         work_schema(""), &TeamTools::assign);
    // The comma goes in front of kTimeoutArg because the marker follows "working_dir" directly.
    waiting_tool("team_handoff",
                 "Give work to a new worker and wait for its result (50 s unless timeout_ms says otherwise; "
                 "timed_out: true means it still runs: team_wait waits for it).",
                 work_schema(std::string(",") + kTimeoutArg), &TeamTools::handoff);
    // Here kTimeoutArg follows a comma already in the text, and the two closing braces end first
    // the properties and then the schema.
    waiting_tool(
        "team_wait",
        "Wait until the given workers (all when none are named) have reported their results (50 s unless "
        "timeout_ms says otherwise; on timed_out: true call it again).",
        std::string(R"({"type":"object","properties":{"session_ids":{"type":"array","items":{"type":"string"}},)") +
            kTimeoutArg + "}}",
        &TeamTools::wait);
    // The schema has no session id: TeamTools::report takes it from the member the environment
    // names, so an agent reports as itself.
    tool(
        "team_report_result", "Report this worker's result to the team (call once when finished).",
        R"({"type":"object","properties":{"result":{"type":"string"},"success":{"type":"boolean"}},"required":["result"]})",
        &TeamTools::report);
    tool("team_summary", "Record the team's current summary.",
         R"({"type":"object","properties":{"summary":{"type":"string"}},"required":["summary"]})", &TeamTools::summary);
    tool("team_models", "The models an agent program offers, with their tiers.",
         R"({"type":"object","properties":{"provider":{"type":"string"},"refresh":{"type":"boolean"}}})",
         &TeamTools::models);
    tool(
        "team_instructions", "Set the team's standing instructions for the leader and for every worker.",
        R"({"type":"object","properties":{"leader_instructions":{"type":"string"},"worker_instructions":{"type":"string"}}})",
        &TeamTools::instructions);
    // The default of dry_run is set in TeamTools::merge and not by the schema; a call has to pass
    // false to merge for real.
    tool(
        "team_merge", "Merge worker branches into the target branch (a dry run by default).",
        R"({"type":"object","properties":{"session_ids":{"type":"array","items":{"type":"string"}},"target_branch":{"type":"string"},"dry_run":{"type":"boolean"}}})",
        &TeamTools::merge);
    tool("team_refresh_context", "Restart the leader with a fresh context, carrying over a short note.",
         R"({"type":"object","properties":{"carryover":{"type":"string"}}})", &TeamTools::refresh_context);
    tool("team_inbox", "Messages sent to this member, after the given sequence number.",
         R"({"type":"object","properties":{"since_seq":{"type":"integer","minimum":0}}})", &TeamTools::inbox);
}

// Both variables are read before serving starts, so a wrongly started server fails at once and not
// at the first tool call. With both set, Member's team() and session() cannot throw later on.
int run_team_mcp(const Arguments& args) {
    if (!args.operands().empty()) throw UsageError("unexpected argument " + args.operands().front());
    Member me{require_env("VELK_TEAM_ID"), require_env("VELK_SESSION_ID")};
    auto tools = std::make_shared<TeamTools>(me, endpoint_from_env());
    McpServer server("velk-team", VELK_VERSION);
    add_team_tools(server, tools);
    // Standard input and output carry the protocol from here on, so other code in this process
    // must not print to std::cout. What serve returns is the command's exit status.
    return server.serve(std::cin, std::cout);
}

// The same two variables as for the shell commands, but here both are required, because this
// command has no --team or --session to stand in for them.
std::vector<Variable> member_environment() {
    std::vector<Variable> vars{{"VELK_TEAM_ID", "the member's team (given to every team member)"},
                               {"VELK_SESSION_ID", "the member's own session"}};
    for (auto& v : daemon_environment()) vars.push_back(std::move(v));
    return vars;
}

// Registered as a side effect of initialising this object, like the commands in team_cli.cpp, and
// under the same "team" group.
const CommandRegistration kTeamMcp{
    {"team",
     "mcp",
     "Serve the velk-team coordination tools over stdio (MCP).",
     run_team_mcp,
     "",
     "The tools a team member's agent coordinates with (team_status, team_send, team_assign,\n"
     "team_report_result, ...); each relays to one team request of the daemon, made for the\n"
     "member the environment names.",
     {},
     member_environment()}};

}  // namespace

}  // namespace velk::tool
