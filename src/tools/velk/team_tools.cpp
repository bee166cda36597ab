/*
 * Turns JSON arguments into daemon requests and returns the daemon's reply text unchanged. An
 * operation builds a message, mostly through team_request, copies its arguments in under the field
 * names the request uses, and names the reply type it waits for. Those tied to a team go through
 * ask, which filters out replies about other teams; list_teams, models and create_team have no
 * team id to go by and call the client directly. The member in me_ may lack a team or a session,
 * and that turns into an error when an operation needs the missing one. Wrong arguments throw
 * before the operation's own request is sent.
 */
#include "tools/velk/team_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "tools/velk/mcp_server.hpp"
#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::tool {

namespace {

using json::Value;

// An empty variable counts as absent, so that it ends in the clear error of Member::team() or
// session() and not in a request with an empty id.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string to_text(const Value& v) {
    std::string out;
    wire::write(out, v);
    return out;
}

// Appends without looking for an earlier member of the same key, so a caller must put a key once.
// The new member is the last one, which merge makes use of.
void put(Value& msg, const std::string& key, Value v) { msg.as_object().push_back({key, std::move(v)}); }

// Copies an optional argument of the expected JSON kind.
void copy(Value& msg, const Value& args, const std::string& from, const std::string& to, json::Kind kind) {
    // An absent argument adds nothing to the message, which leaves the choice to the daemon.
    const Value* v = arg(args, from);
    if (!v) return;
    // A number may have been stored as signed, so a non-negative I64 is accepted where U64 is
    // expected: 5 passes in either form, while -5 and the string "5" throw.
    bool ok = v->kind() == kind || (kind == json::Kind::U64 && v->kind() == json::Kind::I64 && v->as_i64() >= 0);
    if (!ok) throw std::runtime_error("argument '" + from + "' has the wrong type");
    put(msg, to, *v);
}

// Maps the names users type to the kind names of the protocol: "opencode" becomes "open_code".
// Other names pass unchanged, unknown ones too, so it is left to the daemon to judge them.
std::string agent_kind(std::string name) {
    if (name == "opencode") return "open_code";
    if (name == "openrouter") return "open_router";
    return name;
}

// "agent" (a kind name) and "model" become the request's TeamAgent.
void copy_agent(Value& msg, const Value& args) {
    const Value* agent = arg(args, "agent");
    const Value* model = arg(args, "model");
    // With neither argument the request has no "agent" at all, which differs from asking for the
    // default kind below.
    if (!agent && !model) return;
    if (agent && agent->kind() != json::Kind::String) throw std::runtime_error("argument 'agent' has the wrong type");
    // A model without an agent is taken as one of claude: {"model": "m"} becomes {"kind":
    // "claude", "model": "m"}. A model of another program therefore needs its agent named too.
    Value a = Value::object({{"kind", Value::string(agent ? agent_kind(agent->as_string()) : std::string("claude"))}});
    if (model) {
        if (model->kind() != json::Kind::String) throw std::runtime_error("argument 'model' has the wrong type");
        put(a, "model", *model);
    }
    put(msg, "agent", std::move(a));
}

// The part assign and handoff have in common. Just the prompt is required. The "name" argument
// travels as "worker_name" here, whereas spawn_worker sends it as "name", so the two lists of
// fields cannot simply be merged.
void copy_work(Value& msg, const Value& args) {
    put(msg, "prompt", Value::string(required_string(args, "prompt")));
    copy(msg, args, "name", "worker_name", json::Kind::String);
    copy(msg, args, "working_dir", "working_dir", json::Kind::String);
    copy_agent(msg, args);
    copy(msg, args, "role", "role", json::Kind::String);
    copy(msg, args, "tier", "tier", json::Kind::String);
    copy(msg, args, "permission_mode", "permission_mode", json::Kind::String);
}

// Accepts the same numbers as copy does for U64, so that the time the client waits and the time
// sent to the daemon come from one reading of the argument.
std::uint64_t timeout_arg(const Value& args, std::uint64_t fallback) {
    const Value* v = arg(args, "timeout_ms");
    if (!v) return fallback;
    if (v->kind() == json::Kind::U64) return v->as_u64();
    if (v->kind() == json::Kind::I64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    throw std::runtime_error("argument 'timeout_ms' has the wrong type");
}

// How long to wait for the reply of a wait the daemon holds for `args`' time-out (at most an hour).
std::chrono::milliseconds held_for(const Value& args) {
    // The extra minute lets the daemon's own "timed out" answer arrive before the client gives up.
    // No argument gives 60000 + 60000 = 120000 ms, 5000 gives 65000, and 7200000 is cut to 3600000
    // and gives 3660000. Taking the minimum before adding also keeps a huge value from
    // overflowing.
    return std::chrono::milliseconds(std::min<std::uint64_t>(timeout_arg(args, 60000), 3600000) + 60000);
}

// Replies about this team only: events of other teams share the reply types.
std::function<bool(const std::string&)> about(const std::string& team_id) {
    // The id is captured by value because the filter is used after this function has returned.
    return [team_id](const std::string& reply) {
        Value v = json::parse(reply);
        // Replies name their team in one of two places: a "team_id" at the top, or the "id" inside
        // a "team" object. The top one is looked at first and decides when it is a string.
        if (const Value* t = v.find("team_id"); t && t->kind() == json::Kind::String) return t->as_string() == team_id;
        if (const Value* team = v.find("team"); team && team->kind() == json::Kind::Object) {
            const Value* id = team->find("id");
            // A "team" object without a string id is refused, since it cannot be shown to be this
            // team.
            return id && id->kind() == json::Kind::String && id->as_string() == team_id;
        }
        // A reply that names no team in either place is let through, as there is nothing to
        // compare; its type is then the one thing that ties it to the request.
        return true;
    };
}

}  // namespace

// Throws on use and not when the Member is made, so operations that need no team still run without
// one. The reference returned lives as long as the Member.
const std::string& Member::team() const {
    if (!team_id) throw std::runtime_error("VELK_TEAM_ID is not set (name the team with --team)");
    return *team_id;
}

// Needed by the operations that act as one member: send, broadcast, report, report_fallback and
// inbox. The others work without a session.
const std::string& Member::session() const {
    if (!session_id) throw std::runtime_error("VELK_SESSION_ID is not set (name the member's session with --session)");
    return *session_id;
}

// Either part may be missing; the caller can still fill it in, as the --team and --session options
// do.
Member member_from_env() { return Member{env_text("VELK_TEAM_ID"), env_text("VELK_SESSION_ID")}; }

TeamTools::TeamTools(Member me, DaemonEndpoint endpoint) : me_(std::move(me)), client_(std::move(endpoint)) {}

// Sends the message and waits for one of the given reply types that also passes the filter for
// this member's team. It needs a team even when the message carries no team id, because about()
// compares against it.
std::string TeamTools::ask(const Value& msg, std::vector<std::string> replies, std::chrono::milliseconds timeout) {
    return client_.request(to_text(msg), replies, timeout, about(me_.team()));
}

namespace {
// The start of a team message: its type and the team id. It throws when no team is known, so an
// operation built on it stops before anything is sent.
Value team_request(std::string type, const Member& m) {
    return Value::object({{"type", Value::string(std::move(type))}, {"team_id", Value::string(m.team())}});
}
}  // namespace

// A recipient named by session id, or by the name the roster shows, or "leader".
std::string TeamTools::resolve_member(const std::string& who) {
    // 36 characters with a hyphen at index 8 is the shape of a UUID in text form. Such a text is
    // taken as a session id without asking the daemon, so a member whose name has that shape
    // cannot be reached by name.
    if (who.size() == 36 && who[8] == '-') return who;
    Value roster = json::parse(ask(team_request("get_team_roster", me_), {"team_roster"}));
    if (const Value* members = roster.find("members"); members && members->kind() == json::Kind::Array) {
        // The first match in roster order wins, so of two members with the same name the earlier
        // one is meant. For "leader" both tests apply: a member with that very name matches as
        // well as the one marked as leader.
        for (const auto& m : members->as_array()) {
            const Value* name = m.find("name");
            const Value* leader = m.find("is_leader");
            bool match = (name && name->kind() == json::Kind::String && name->as_string() == who) ||
                         (who == "leader" && leader && leader->kind() == json::Kind::Bool && leader->as_bool());
            if (match) return m.find("session_id")->as_string();
        }
    }
    // A headless team has no leader to send to.
    if (who == "leader") throw std::runtime_error("team " + me_.team() + " has no leader: it runs headless");
    throw std::runtime_error("no team member named '" + who + "'");
}

std::string TeamTools::status(const Value&) { return ask(team_request("get_team_roster", me_), {"team_roster"}); }

// Can take two requests, one for the roster to resolve the recipient and then the message itself.
// A missing session or "to" throws before either; an unknown recipient throws after the first,
// with no message sent.
std::string TeamTools::send(const Value& a) {
    Value msg = team_request("relay_team_message", me_);
    put(msg, "from_session_id", Value::string(me_.session()));
    put(msg, "to_session_id", Value::string(resolve_member(required_string(a, "to"))));
    put(msg, "payload", Value::string(required_string(a, "message")));
    return ask(msg, {"team_message_delivery"});
}

// The same request type as send but without "to_session_id"; the missing field is what sets a
// broadcast apart, so it must not be filled with an empty text.
std::string TeamTools::broadcast(const Value& a) {
    Value msg = team_request("relay_team_message", me_);
    put(msg, "from_session_id", Value::string(me_.session()));
    put(msg, "payload", Value::string(required_string(a, "message")));
    return ask(msg, {"team_message_delivery"});
}

std::string TeamTools::assign(const Value& a) {
    Value msg = team_request("assign", me_);
    copy_work(msg, a);
    return ask(msg, {"worker_assigned"});
}

// The time-out is used twice: copied into the request for the daemon, and through held_for for how
// long the client waits on the reply. Passing no third argument to ask would cut a long handoff
// off on the client's side.
std::string TeamTools::handoff(const Value& a) {
    Value msg = team_request("handoff", me_);
    copy_work(msg, a);
    copy(msg, a, "timeout_ms", "timeout_ms", json::Kind::U64);
    return ask(msg, {"handoff_result"}, held_for(a));
}

// "session_ids" travels as "for_session_ids", and leaving it out means the whole team's workers.
// copy checks that it is an array but not what the array holds. The client's wait is stretched by
// held_for as in handoff.
std::string TeamTools::wait(const Value& a) {
    Value msg = team_request("team_wait", me_);
    copy(msg, a, "session_ids", "for_session_ids", json::Kind::Array);
    copy(msg, a, "timeout_ms", "timeout_ms", json::Kind::U64);
    return ask(msg, {"team_wait_result"}, held_for(a));
}

// The session comes from the member and not from the arguments. "success" is optional, and leaving
// it out sends neither true nor false, which the roster then shows without a mark.
std::string TeamTools::report(const Value& a) {
    Value msg = team_request("report_worker_result", me_);
    put(msg, "worker_session_id", Value::string(me_.session()));
    copy(msg, a, "success", "success", json::Kind::Bool);
    put(msg, "result", Value::string(required_string(a, "result")));
    put(msg, "reported_via", Value::string("explicit"));
    return ask(msg, {"worker_result_received"});
}

// The counterpart of report for a worker that made no report of its own. The result may be missing
// and success is not sent, and the different "reported_via" lets a reader of the roster tell the
// two apart.
std::string TeamTools::report_fallback(std::optional<std::string> result) {
    Value msg = team_request("report_worker_result", me_);
    put(msg, "worker_session_id", Value::string(me_.session()));
    if (result) put(msg, "result", Value::string(std::move(*result)));
    put(msg, "reported_via", Value::string("stop_hook_fallback"));
    return ask(msg, {"worker_result_received"});
}

// Shares the "update_team" request with instructions; each of the two sends just its own fields.
std::string TeamTools::summary(const Value& a) {
    Value msg = team_request("update_team", me_);
    put(msg, "summary", Value::string(required_string(a, "summary")));
    return ask(msg, {"team_updated"});
}

// Carries no team id and skips ask, so it works without VELK_TEAM_ID. The wait is two minutes,
// since a refresh makes the daemon ask the providers.
std::string TeamTools::models(const Value& a) {
    Value msg = Value::object({{"type", Value::string("list_agent_models")}});
    copy(msg, a, "provider", "provider", json::Kind::String);
    copy(msg, a, "refresh", "refresh", json::Kind::Bool);
    return client_.request(to_text(msg), {"agent_model_list"}, std::chrono::seconds(120));
}

std::string TeamTools::instructions(const Value& a) {
    Value msg = team_request("update_team", me_);
    copy(msg, a, "leader_instructions", "leader_instructions", json::Kind::String);
    copy(msg, a, "worker_instructions", "worker_instructions", json::Kind::String);
    return ask(msg, {"team_updated"});
}

std::string TeamTools::merge(const Value& a) {
    Value msg = team_request("team_merge", me_);
    copy(msg, a, "session_ids", "worker_session_ids", json::Kind::Array);
    copy(msg, a, "target_branch", "target_branch", json::Kind::String);
    // A merge is a preview unless the caller says otherwise. This must stay the last put before
    // the block below, which overwrites the last member.
    put(msg, "dry_run", Value::boolean(true));
    if (const Value* d = arg(a, "dry_run")) {
        if (d->kind() != json::Kind::Bool) throw std::runtime_error("argument 'dry_run' has the wrong type");
        // Replaces the value just put, so that "dry_run" stands in the message once: with false
        // given, the true from above becomes false. Another put in between would make back() a
        // different field and leave the preview on.
        msg.as_object().back().value = *d;
    }
    return ask(msg, {"team_merge_result"}, std::chrono::seconds(300));
}

std::string TeamTools::refresh_context(const Value& a) {
    Value msg = team_request("refresh_team_leader", me_);
    copy(msg, a, "carryover", "carryover", json::Kind::String);
    return ask(msg, {"team_leader_refresh_scheduled"});
}

// The inbox is that of the member's own session, so a session is needed beside the team. Without
// "since_seq" the request sets no starting point.
std::string TeamTools::inbox(const Value& a) {
    Value msg = team_request("get_team_inbox", me_);
    put(msg, "session_id", Value::string(me_.session()));
    copy(msg, a, "since_seq", "since_seq", json::Kind::U64);
    return ask(msg, {"team_inbox"});
}

// Spans the daemon's teams, so it goes to the client directly, with neither a team nor a filter.
std::string TeamTools::list_teams(const Value&) {
    return client_.request(to_text(Value::object({{"type", Value::string("list_teams")}})), {"team_list"});
}

std::string TeamTools::get_team(const Value&) {
    return ask(Value::object({{"type", Value::string("get_team")}, {"team_id", Value::string(me_.team())}}),
               {"team_list"});
}

// The new team's id is not known yet, so neither team_request nor about() can serve here, and the
// reply is recognised by the name instead.
std::string TeamTools::create_team(const Value& a) {
    Value msg = Value::object({{"type", Value::string("create_team")},
                               {"name", Value::string(required_string(a, "name"))},
                               {"working_dir", Value::string(required_string(a, "working_dir"))}});
    copy(msg, a, "project_id", "project_id", json::Kind::String);
    copy_agent(msg, a);
    copy(msg, a, "headless", "headless", json::Kind::Bool);
    copy(msg, a, "permission_mode", "permission_mode", json::Kind::String);
    copy(msg, a, "node_id", "node_id", json::Kind::String);
    // Other clients' teams are announced alike: this one is the team of that name, as the request
    // carries it (bytes that are not UTF-8 go as U+FFFD).
    const std::string name = json::parse(to_text(msg)).find("name")->as_string();
    return client_.request(to_text(msg), {"team_created"}, std::chrono::seconds(120), [name](const std::string& reply) {
        // A reply without a "team" object or without a string name is passed over and the wait
        // goes on. The name is captured by value for use inside the client.
        const Value parsed = json::parse(reply);
        const Value* team = parsed.find("team");
        const Value* n = team ? team->find("name") : nullptr;
        return n && n->kind() == json::Kind::String && n->as_string() == name;
    });
}

// Starts a worker without a prompt. Unlike in copy_work, "working_dir" is required here. The wait
// is two minutes, as for create_team.
std::string TeamTools::spawn_worker(const Value& a) {
    Value msg = team_request("spawn_worker", me_);
    put(msg, "working_dir", Value::string(required_string(a, "working_dir")));
    copy(msg, a, "name", "name", json::Kind::String);
    copy_agent(msg, a);
    copy(msg, a, "role", "role", json::Kind::String);
    copy(msg, a, "tier", "tier", json::Kind::String);
    copy(msg, a, "permission_mode", "permission_mode", json::Kind::String);
    return ask(msg, {"worker_spawned"}, std::chrono::seconds(120));
}

std::string TeamTools::delete_team(const Value&) { return ask(team_request("delete_team", me_), {"team_deleted"}); }

}  // namespace velk::tool
