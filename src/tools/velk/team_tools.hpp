#pragma once
// The team operations of the velk tool. Each builds one team request of the daemon for the
// member (or the team) it is made for, and returns the daemon's reply as its JSON text: "velk
// team mcp" offers them to an agent as its tools, "velk team <operation>" to a shell, and "velk
// internal stop" reports through them.
#include <optional>
#include <string>
#include <string_view>

#include "tools/velk/daemon_client.hpp"
#include "wire/json/value.hpp"

namespace velk::tool {

// Who asks: a team, and the member's own session in it.
struct Member {
    std::optional<std::string> team_id;
    std::optional<std::string> session_id;
    // Each throws ("VELK_TEAM_ID is not set …") when it is not known.
    const std::string& team() const;
    const std::string& session() const;
};
// VELK_TEAM_ID and VELK_SESSION_ID, as the daemon gives them to every team member.
Member member_from_env();

class TeamTools {
public:
    TeamTools(Member me, DaemonEndpoint endpoint);

    // The arguments of each are those of its MCP tool (an object: "prompt", "to", …).
    std::string status(const json::Value& args);  // the roster
    std::string send(const json::Value& args);
    std::string broadcast(const json::Value& args);
    std::string assign(const json::Value& args);
    std::string handoff(const json::Value& args);
    std::string wait(const json::Value& args);
    std::string report(const json::Value& args);
    // A report that the member's Stop hook makes for it: never a success.
    std::string report_fallback(std::optional<std::string> result);
    std::string summary(const json::Value& args);
    std::string models(const json::Value& args);
    std::string instructions(const json::Value& args);
    std::string merge(const json::Value& args);
    std::string refresh_context(const json::Value& args);
    std::string inbox(const json::Value& args);
    // Those no tool of a member offers: the daemon's teams, one team, a new team, a worker, the end of a team.
    std::string list_teams(const json::Value& args);
    std::string get_team(const json::Value& args);
    std::string create_team(const json::Value& args);
    std::string spawn_worker(const json::Value& args);
    std::string delete_team(const json::Value& args);

    const Member& member() const { return me_; }

private:
    std::string ask(const json::Value& msg, std::vector<std::string> replies,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string resolve_member(const std::string& who);
    Member me_;
    DaemonClient client_;
};

}  // namespace velk::tool
