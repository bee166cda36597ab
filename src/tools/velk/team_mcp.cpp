// "velk team mcp": the velk-team tool server a team member's agent talks to. Every tool is a
// thin relay to one team request of the daemon, made for the member the session's environment
// names (VELK_TEAM_ID, VELK_SESSION_ID).
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/daemon_client.hpp"
#include "tools/velk/mcp_server.hpp"
#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::tool {

namespace {

using json::Value;

struct Member {
    std::string team_id;
    std::string session_id;
};

std::string require_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set; this tool serves a velkd team member");
    return v;
}

std::string to_text(const Value& v) {
    std::string out;
    wire::write(out, v);
    return out;
}

Value request(std::string type, const Member& m) {
    return Value::object({{"type", Value::string(std::move(type))}, {"team_id", Value::string(m.team_id)}});
}

void put(Value& msg, const std::string& key, Value v) { msg.as_object().push_back({key, std::move(v)}); }

// Copies an optional argument of the expected JSON kind.
void copy(Value& msg, const Value& args, const std::string& from, const std::string& to, json::Kind kind) {
    const Value* v = arg(args, from);
    if (!v) return;
    bool ok = v->kind() == kind || (kind == json::Kind::U64 && v->kind() == json::Kind::I64 && v->as_i64() >= 0);
    if (!ok) throw std::runtime_error("argument '" + from + "' has the wrong type");
    put(msg, to, *v);
}

std::string agent_kind(std::string name) {
    if (name == "opencode") return "open_code";
    if (name == "openrouter") return "open_router";
    return name;
}

// "agent" (a kind name) and "model" become the request's TeamAgent.
void copy_agent(Value& msg, const Value& args) {
    const Value* agent = arg(args, "agent");
    const Value* model = arg(args, "model");
    if (!agent && !model) return;
    Value a = Value::object({{"kind", Value::string(agent ? agent_kind(agent->kind() == json::Kind::String ? agent->as_string() : "")
                                                           : std::string("claude"))}});
    if (model) {
        if (model->kind() != json::Kind::String) throw std::runtime_error("argument 'model' has the wrong type");
        put(a, "model", *model);
    }
    put(msg, "agent", std::move(a));
}

void copy_work(Value& msg, const Value& args) {
    put(msg, "prompt", Value::string(required_string(args, "prompt")));
    copy(msg, args, "name", "worker_name", json::Kind::String);
    copy(msg, args, "working_dir", "working_dir", json::Kind::String);
    copy_agent(msg, args);
    copy(msg, args, "role", "role", json::Kind::String);
    copy(msg, args, "tier", "tier", json::Kind::String);
    copy(msg, args, "permission_mode", "permission_mode", json::Kind::String);
}

std::uint64_t timeout_arg(const Value& args, std::uint64_t fallback) {
    const Value* v = arg(args, "timeout_ms");
    if (!v) return fallback;
    if (v->kind() == json::Kind::U64) return v->as_u64();
    if (v->kind() == json::Kind::I64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    throw std::runtime_error("argument 'timeout_ms' has the wrong type");
}

// Replies about this team only: events of other teams share the reply types.
std::function<bool(const std::string&)> about(const std::string& team_id) {
    return [team_id](const std::string& reply) {
        Value v = json::parse(reply);
        if (const Value* t = v.find("team_id"); t && t->kind() == json::Kind::String) return t->as_string() == team_id;
        if (const Value* team = v.find("team"); team && team->kind() == json::Kind::Object) {
            const Value* id = team->find("id");
            return id && id->kind() == json::Kind::String && id->as_string() == team_id;
        }
        return true;
    };
}

struct TeamTools {
    TeamTools(Member m, DaemonEndpoint endpoint) : me(std::move(m)), client(std::move(endpoint)) {}
    Member me;
    DaemonClient client;

    std::string ask(const Value& msg, std::vector<std::string> replies, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return client.request(to_text(msg), replies, timeout, about(me.team_id));
    }

    // A recipient named by session id, or by the name the roster shows, or "leader".
    std::string resolve_member(const std::string& who) {
        if (who.size() == 36 && who[8] == '-') return who;
        Value roster = json::parse(ask(request("get_team_roster", me), {"team_roster"}));
        if (const Value* members = roster.find("members"); members && members->kind() == json::Kind::Array) {
            for (const auto& m : members->as_array()) {
                const Value* name = m.find("name");
                const Value* leader = m.find("is_leader");
                bool match = (name && name->kind() == json::Kind::String && name->as_string() == who) ||
                             (who == "leader" && leader && leader->kind() == json::Kind::Bool && leader->as_bool());
                if (match) return m.find("session_id")->as_string();
            }
        }
        throw std::runtime_error("no team member named '" + who + "'");
    }
};

constexpr const char* kNoArgs = R"({"type":"object","properties":{}})";
constexpr const char* kWorkArgs =
    R"({"type":"object","properties":{"prompt":{"type":"string"},"name":{"type":"string"},"role":{"type":"string"},)"
    R"("agent":{"type":"string","enum":["claude","codex","opencode","openrouter"]},"model":{"type":"string"},)"
    R"("tier":{"type":"string","enum":["fast","balanced","deep"]},"permission_mode":{"type":"string","enum":["bypass","accept_edits","plan"]},)"
    R"("working_dir":{"type":"string"}%EXTRA%},"required":["prompt"]})";

std::string work_schema(const std::string& extra) {
    std::string s = kWorkArgs;
    s.replace(s.find("%EXTRA%"), 7, extra);
    return s;
}

void add_team_tools(McpServer& server, std::shared_ptr<TeamTools> t) {
    server.add_tool({"team_status", "The team roster: every member with its state, branch and result, and the queued assignments.",
                     kNoArgs, [t](const Value&) { return t->ask(request("get_team_roster", t->me), {"team_roster"}); }});
    server.add_tool({"team_send", "Send a message to one team member (session id, member name, or \"leader\").",
                     R"({"type":"object","properties":{"to":{"type":"string"},"message":{"type":"string"}},"required":["to","message"]})",
                     [t](const Value& a) {
                         Value msg = request("relay_team_message", t->me);
                         put(msg, "from_session_id", Value::string(t->me.session_id));
                         put(msg, "to_session_id", Value::string(t->resolve_member(required_string(a, "to"))));
                         put(msg, "payload", Value::string(required_string(a, "message")));
                         return t->ask(msg, {"team_message_delivery"});
                     }});
    server.add_tool({"team_broadcast", "Send a message to every other team member.",
                     R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})",
                     [t](const Value& a) {
                         Value msg = request("relay_team_message", t->me);
                         put(msg, "from_session_id", Value::string(t->me.session_id));
                         put(msg, "payload", Value::string(required_string(a, "message")));
                         return t->ask(msg, {"team_message_delivery"});
                     }});
    server.add_tool({"team_assign", "Give work to a worker (started when needed, queued when the team is full); returns at once.",
                     work_schema(""), [t](const Value& a) {
                         Value msg = request("assign", t->me);
                         copy_work(msg, a);
                         return t->ask(msg, {"worker_assigned"});
                     }});
    server.add_tool({"team_handoff", "Give work to a new worker and wait for its result.",
                     work_schema(R"(,"timeout_ms":{"type":"integer","minimum":0})"), [t](const Value& a) {
                         Value msg = request("handoff", t->me);
                         copy_work(msg, a);
                         std::uint64_t wait = timeout_arg(a, 60000);
                         copy(msg, a, "timeout_ms", "timeout_ms", json::Kind::U64);
                         return t->ask(msg, {"handoff_result"}, std::chrono::milliseconds(std::min<std::uint64_t>(wait, 3600000) + 60000));
                     }});
    server.add_tool({"team_wait", "Wait until the given workers (all when none are named) have reported their results.",
                     R"({"type":"object","properties":{"session_ids":{"type":"array","items":{"type":"string"}},"timeout_ms":{"type":"integer","minimum":0}}})",
                     [t](const Value& a) {
                         Value msg = request("team_wait", t->me);
                         copy(msg, a, "session_ids", "for_session_ids", json::Kind::Array);
                         std::uint64_t wait = timeout_arg(a, 60000);
                         copy(msg, a, "timeout_ms", "timeout_ms", json::Kind::U64);
                         return t->ask(msg, {"team_wait_result"}, std::chrono::milliseconds(std::min<std::uint64_t>(wait, 3600000) + 60000));
                     }});
    server.add_tool({"team_report_result", "Report this worker's result to the team (call once when finished).",
                     R"({"type":"object","properties":{"result":{"type":"string"},"success":{"type":"boolean"}},"required":["result"]})",
                     [t](const Value& a) {
                         Value msg = request("report_worker_result", t->me);
                         put(msg, "worker_session_id", Value::string(t->me.session_id));
                         copy(msg, a, "success", "success", json::Kind::Bool);
                         put(msg, "result", Value::string(required_string(a, "result")));
                         put(msg, "reported_via", Value::string("explicit"));
                         return t->ask(msg, {"worker_result_received"});
                     }});
    server.add_tool({"team_summary", "Record the team's current summary.",
                     R"({"type":"object","properties":{"summary":{"type":"string"}},"required":["summary"]})",
                     [t](const Value& a) {
                         Value msg = request("update_team", t->me);
                         put(msg, "summary", Value::string(required_string(a, "summary")));
                         return t->ask(msg, {"team_updated"});
                     }});
    server.add_tool({"team_models", "The models an agent program offers, with their tiers.",
                     R"({"type":"object","properties":{"provider":{"type":"string"},"refresh":{"type":"boolean"}}})",
                     [t](const Value& a) {
                         Value msg = Value::object({{"type", Value::string("list_agent_models")}});
                         copy(msg, a, "provider", "provider", json::Kind::String);
                         copy(msg, a, "refresh", "refresh", json::Kind::Bool);
                         return t->client.request(to_text(msg), {"agent_model_list"}, std::chrono::seconds(120));
                     }});
    server.add_tool({"team_instructions", "Set the team's standing instructions for the leader and for every worker.",
                     R"({"type":"object","properties":{"leader_instructions":{"type":"string"},"worker_instructions":{"type":"string"}}})",
                     [t](const Value& a) {
                         Value msg = request("update_team", t->me);
                         copy(msg, a, "leader_instructions", "leader_instructions", json::Kind::String);
                         copy(msg, a, "worker_instructions", "worker_instructions", json::Kind::String);
                         return t->ask(msg, {"team_updated"});
                     }});
    server.add_tool({"team_merge", "Merge worker branches into the target branch (a dry run by default).",
                     R"({"type":"object","properties":{"session_ids":{"type":"array","items":{"type":"string"}},"target_branch":{"type":"string"},"dry_run":{"type":"boolean"}}})",
                     [t](const Value& a) {
                         Value msg = request("team_merge", t->me);
                         copy(msg, a, "session_ids", "worker_session_ids", json::Kind::Array);
                         copy(msg, a, "target_branch", "target_branch", json::Kind::String);
                         put(msg, "dry_run", Value::boolean(true));
                         if (const Value* d = arg(a, "dry_run")) {
                             if (d->kind() != json::Kind::Bool) throw std::runtime_error("argument 'dry_run' has the wrong type");
                             msg.as_object().back().value = *d;
                         }
                         return t->ask(msg, {"team_merge_result"}, std::chrono::seconds(300));
                     }});
    server.add_tool({"team_refresh_context", "Restart the leader with a fresh context, carrying over a short note.",
                     R"({"type":"object","properties":{"carryover":{"type":"string"}}})", [t](const Value& a) {
                         Value msg = request("refresh_team_leader", t->me);
                         copy(msg, a, "carryover", "carryover", json::Kind::String);
                         return t->ask(msg, {"team_leader_refresh_scheduled"});
                     }});
    server.add_tool({"team_inbox", "Messages sent to this member, after the given sequence number.",
                     R"({"type":"object","properties":{"since_seq":{"type":"integer","minimum":0}}})", [t](const Value& a) {
                         Value msg = request("get_team_inbox", t->me);
                         put(msg, "session_id", Value::string(t->me.session_id));
                         copy(msg, a, "since_seq", "since_seq", json::Kind::U64);
                         return t->ask(msg, {"team_inbox"});
                     }});
}

int run_team_mcp(const Arguments& args) {
    if (!args.operands().empty()) throw UsageError("unexpected argument " + args.operands().front());
    Member me{require_env("VELK_TEAM_ID"), require_env("VELK_SESSION_ID")};
    auto tools = std::make_shared<TeamTools>(me, endpoint_from_env());
    McpServer server("velk-team", VELK_VERSION);
    add_team_tools(server, tools);
    return server.serve(std::cin, std::cout);
}

std::vector<Variable> member_environment() {
    std::vector<Variable> vars{{"VELK_TEAM_ID", "the member's team (given to every team member)"},
                               {"VELK_SESSION_ID", "the member's own session"}};
    for (auto& v : daemon_environment()) vars.push_back(std::move(v));
    return vars;
}

const CommandRegistration kTeamMcp{{"team", "mcp", "Serve the velk-team coordination tools over stdio (MCP).", run_team_mcp,
                                    "",
                                    "The tools a team member's agent coordinates with (team_status, team_send, team_assign,\n"
                                    "team_report_result, ...); each relays to one team request of the daemon, made for the\n"
                                    "member the environment names.",
                                    {}, member_environment()}};

}  // namespace

}  // namespace velk::tool
