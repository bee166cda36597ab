#pragma once
// A team whose node restarts: a client of another node makes a team on its node (its leader and
// a worker are that node's agent sessions, the stand-in agent of the tests standing in for the
// agent program), and the node is stopped (SIGTERM or SIGKILL) and started again. Its daemon
// starts the leader and the unreported worker again under their ids; from then on every node must
// list both as that node's sessions of the new run, the roster asked through the other node must
// know every member, and the next assignment sent through it must start its worker on the team's
// node.
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chaos_client.hpp"

namespace chaos {

class TeamRestart {
public:
    struct Ends {
        std::string host;
        int port = 0;
    };
    // `nodes`: every node's client address; `owner` runs the team, `asker` is the other node the
    // team is asked through.
    TeamRestart(std::vector<Ends> nodes, int owner, int asker, std::string owner_id, std::string token,
                std::string repo, std::string name)
        : nodes_(std::move(nodes)),
          owner_(owner),
          asker_(asker),
          owner_id_(std::move(owner_id)),
          token_(std::move(token)),
          repo_(std::move(repo)),
          name_(std::move(name)) {}
    ~TeamRestart() { end(); }
    TeamRestart(const TeamRestart&) = delete;
    TeamRestart& operator=(const TeamRestart&) = delete;

    // The team with its leader and a worker, listed by every node; what failed otherwise.
    std::optional<std::string> begin(Ms deadline) {
        const auto until = Clock::now() + deadline;
        try {
            Client c(nodes_[asker_].host, nodes_[asker_].port, token_, left(until));
            auto made = c.request(
                "{\"type\":\"create_team\",\"name\":" + json_str(name_) + ",\"working_dir\":" + json_str(repo_) +
                    ",\"node_id\":" + json_str(owner_id_) + "}",
                [&](const velk::json::Value& v) {
                    return type_of(v) == "team_created" && text_at(v, "team.name") == name_;
                },
                left(until));
            if (type_of(*made) != "team_created") return "the team was not made: " + text_at(*made, "message");
            team_ = text_at(*made, "team.id");
            const std::string leader = text_at(*made, "leader_session.id");
            if (leader.empty()) return "the team was made without a leader";
            auto worker = assign(c, "before the restart", until);
            if (!worker) return "the worker was not assigned: " + last_error_;
            members_ = {leader, *worker};
            for (std::size_t i = 0; i < nodes_.size(); ++i)
                for (const auto& id : members_) {
                    std::optional<Listed> seen;
                    while (!(seen = listed(static_cast<int>(i), id, until)))
                        if (Clock::now() >= until)
                            return "node " + std::to_string(i) + " never listed member " + id;
                        else
                            std::this_thread::sleep_for(Ms(200));
                    if (static_cast<int>(i) == owner_) first_run_[id] = seen->created_at;
                }
        } catch (const ClientError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // Once the team's node runs again: whether the team is seen and served from every node; what
    // is wrong otherwise.
    std::optional<std::string> served(Ms deadline) {
        const auto until = Clock::now() + deadline;
        try {
            for (std::size_t i = 0; i < nodes_.size(); ++i)
                for (const auto& id : members_) {
                    std::optional<Listed> seen;
                    for (;;) {
                        seen = listed(static_cast<int>(i), id, until);
                        if (seen && ours(static_cast<int>(i), *seen) && seen->created_at != first_run_[id]) break;
                        if (Clock::now() >= until)
                            return "node " + std::to_string(i) + " does not list member " + id + " as node " +
                                   std::to_string(owner_) + "'s session of its new run (" +
                                   (seen ? "it lists it as " + seen->node_id + "'s, made " + seen->created_at
                                         : std::string("not at all")) +
                                   ")";
                        std::this_thread::sleep_for(Ms(200));
                    }
                }
            Client c(nodes_[asker_].host, nodes_[asker_].port, token_, left(until));
            auto roster = c.request("{\"type\":\"get_team_roster\",\"team_id\":" + json_str(team_) + "}", "team_roster",
                                    left(until));
            if (type_of(*roster) != "team_roster") return "the roster was not given: " + text_at(*roster, "message");
            const auto* members = roster->find("members");
            if (!members || members->as_array().size() != members_.size())
                return "the roster lists " + std::to_string(members ? members->as_array().size() : 0) +
                       " members, not " + std::to_string(members_.size());
            for (const auto& m : members->as_array()) {
                const auto* name = m.find("name");
                if (!name || name->kind() != velk::json::Kind::String || text_at(m, "state") == "unknown")
                    return "the roster does not know member " + text_at(m, "session_id") + " (state " +
                           text_at(m, "state") + ")";
            }
            auto next = assign(c, "after the restart", until);
            if (!next) return "the next worker was not assigned: " + last_error_;
            members_.push_back(*next);
            std::optional<Listed> seen;
            while (!(seen = listed(owner_, *next, until)))
                if (Clock::now() >= until)
                    return "the next worker " + *next + " does not run on the team's node";
                else
                    std::this_thread::sleep_for(Ms(200));
            if (!ours(owner_, *seen)) return "the next worker runs on node " + seen->node_id;
        } catch (const ClientError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // The team goes, with its members.
    void end() {
        if (team_.empty()) return;
        try {
            Client c(nodes_[asker_].host, nodes_[asker_].port, token_, Ms(5000));
            c.request("{\"type\":\"delete_team\",\"team_id\":" + json_str(team_) + "}", "team_deleted", Ms(30000));
        } catch (const ClientError&) {
        }
        team_.clear();
    }

private:
    struct Listed {
        std::string node_id, created_at;
    };
    // Whether node i lists the session as the team node's (which may list its own without a node).
    bool ours(int i, const Listed& seen) const {
        return seen.node_id == owner_id_ || (i == owner_ && seen.node_id.empty());
    }
    static Ms left(Clock::time_point until) {
        return std::max(Ms(1), std::chrono::duration_cast<Ms>(until - Clock::now()));
    }

    std::optional<std::string> assign(Client& c, const std::string& prompt, Clock::time_point until) {
        auto r =
            c.request("{\"type\":\"assign\",\"team_id\":" + json_str(team_) + ",\"prompt\":" + json_str(prompt) + "}",
                      "worker_assigned", left(until));
        const std::string id = type_of(*r) == "worker_assigned" ? text_at(*r, "worker_session_id") : std::string();
        if (id.empty()) {
            last_error_ = type_of(*r) == "error" ? text_at(*r, "message") : "it was queued";
            return std::nullopt;
        }
        return id;
    }

    // Session `id` as node i lists it; nothing when it does not (or does not answer in time).
    std::optional<Listed> listed(int i, const std::string& id, Clock::time_point until) {
        try {
            Client c(nodes_[i].host, nodes_[i].port, token_, std::min(Ms(5000), left(until)));
            auto list = c.request("{\"type\":\"list_sessions\"}", "session_list", std::min(Ms(10000), left(until)));
            const auto* sessions = list->find("sessions");
            if (!sessions) return std::nullopt;
            for (const auto& s : sessions->as_array())
                if (text_at(s, "id") == id) return Listed{text_at(s, "node_id"), text_at(s, "created_at")};
        } catch (const ClientError&) {
        }
        return std::nullopt;
    }

    std::vector<Ends> nodes_;
    int owner_, asker_;
    std::string owner_id_, token_, repo_, name_;
    std::string team_;
    std::vector<std::string> members_;
    std::map<std::string, std::string> first_run_;
    std::string last_error_;
};

}  // namespace chaos
