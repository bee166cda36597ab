// "velk internal stop": the Stop hook a Claude team member runs each time its agent stops. A
// worker whose agent ends without reporting would leave its leader's hand-off or wait to its
// time-out; this reports in its place, once, with the agent's last assistant message and
// reported_via stop_hook_fallback, which the daemon never takes for a success. Anything that is
// not such a worker (no team environment, the leader, a worker that reported) is left alone.
//
// The agent runs the hook with its hook input on standard input: an object whose
// "transcript_path" names the conversation, one JSON object a line, the agent's turns among them
// as {"type":"assistant","message":{"content":[{"type":"text","text":…}, …]}}.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/team_tools.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::tool {

namespace {

using json::Value;

// The text of one assistant entry of the transcript, or nothing when it holds none.
std::optional<std::string> assistant_text(const Value& entry) {
    const Value* type = entry.find("type");
    if (!type || type->as_string() != "assistant") return std::nullopt;
    const Value* message = entry.find("message");
    const Value* content = message ? message->find("content") : nullptr;
    if (!content) return std::nullopt;
    if (content->kind() == json::Kind::String)
        return content->as_string().empty() ? std::nullopt : std::optional(content->as_string());
    std::string text;
    for (const auto& block : content->as_array()) {
        const Value* kind = block.find("type");
        const Value* t = block.find("text");
        if (!kind || kind->as_string() != "text" || !t || t->kind() != json::Kind::String || t->as_string().empty())
            continue;
        if (!text.empty()) text += "\n";
        text += t->as_string();
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// What a member's token may send as a result is capped (64 KiB): a longer message is sent as its
// end, where an agent sums up, after a line that says how much went.
constexpr std::size_t kSalvagedBytes = 60 * 1024;

std::string within_cap(std::string text) {
    if (text.size() <= kSalvagedBytes) return text;
    std::size_t from = text.size() - kSalvagedBytes;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return "[the first " + std::to_string(from) + " bytes of the last message are left out]\n" + text.substr(from);
}

// The last assistant message of the conversation the hook input names.
std::optional<std::string> last_assistant_message(const std::string& hook_input) {
    Value input;
    try {
        input = json::parse(hook_input);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Value* path = input.find("transcript_path");
    if (!path || path->kind() != json::Kind::String || path->as_string().empty()) return std::nullopt;
    std::ifstream in(path->as_string());
    std::optional<std::string> last;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"assistant\"") == std::string::npos) continue;
        try {
            if (auto text = assistant_text(json::parse(line))) last = std::move(text);
        } catch (const std::exception&) {
            // A line being written as the hook runs, or not JSON: the one before stands.
        }
    }
    return last;
}

// Claude takes a Stop hook's exit status 2 for "keep going" and hands its error to the agent;
// this hook ends 0 when it has nothing to do and 1 (shown to the user) when it could not report.
int run_internal_stop(const Arguments&) {
    const std::string hook_input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Member me = member_from_env();
    const char* role = std::getenv("VELK_TEAM_ROLE");
    const char* socket = std::getenv("VELK_DAEMON_SOCKET");
    if (!me.team_id || !me.session_id || !socket || !*socket) return 0;
    if (role && std::string_view(role) == "leader") return 0;
    TeamTools tools(me, endpoint_from_env());
    const auto listed = wire::deserialize_server_message(tools.get_team(Value::object()));
    const auto* teams = listed.get_if<wire::server_message::TeamList>();
    if (!teams || teams->teams.empty()) return 0;
    const auto& team = teams->teams.front();
    const bool worker = std::any_of(team.worker_session_ids.begin(), team.worker_session_ids.end(),
                                    [&](const Uuid& id) { return id.to_string() == *me.session_id; });
    if (!worker || team.worker_results.find(*me.session_id)) return 0;
    auto message = last_assistant_message(hook_input);
    if (message) message = within_cap(std::move(*message));
    tools.report_fallback(std::move(message));
    return 0;
}

const CommandRegistration kInternalStop{
    {"internal",
     "stop",
     "The Stop hook of a Claude team member: reports a worker that stopped without reporting.",
     run_internal_stop,
     "",
     "Reads the hook's input on standard input. For a worker of a team that has not reported, reports\n"
     "its agent's last assistant message as its result (reported_via stop_hook_fallback, never a\n"
     "success). Without a team environment, for the leader, and for a worker that reported it does\n"
     "nothing. Exit status 0, or 1 when the report could not be made.",
     {},
     {{"VELK_TEAM_ID", "the member's team (given to every team member)"},
      {"VELK_SESSION_ID", "the member's own session"},
      {"VELK_TEAM_ROLE", "leader or worker"},
      {"VELK_DAEMON_SOCKET", "the daemon's address, host:port"},
      {"VELK_TOKEN", "the member's own token"},
      {"VELK_TLS", "1 or true: reach the daemon over TLS"},
      {"VELK_TLS_CERT", "certificates (PEM) to trust for the daemon besides the system's"}}}};

}  // namespace

}  // namespace velk::tool
