#pragma once
// The records a chaos run writes, and how one client makes, renames, removes and lists each kind.
// Projects, teams, chats and sessions are replicated: every node lists its own copy. Tasks and
// notes stay on the node that owns them: a node lists tasks by asking every member, and notes
// by asking each owner, so "present on every node" means present as every node answers.
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chaos_client.hpp"

namespace chaos {

enum class Kind { project, task, team, chat, note, session };
inline constexpr std::array kKinds{Kind::project, Kind::task, Kind::team, Kind::chat, Kind::note, Kind::session};

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::project: return "project";
        case Kind::task: return "task";
        case Kind::team: return "team";
        case Kind::chat: return "chat";
        case Kind::note: return "note";
        case Kind::session: return "session";
    }
    return "?";
}

// Every name the run gives starts so; a record listed without it is not the run's.
inline const std::string kNamePrefix = "chaos-";

// One record as a node lists it.
struct Seen {
    std::string id;
    std::string name;
};

// What a node answered for one kind; nothing when it did not answer in full.
using Listing = std::optional<std::vector<Seen>>;

// How a write ended: the daemon said it was done, said it was not, or said nothing in time (or
// something that leaves it open, such as a forward that timed out), so it may or may not have
// happened.
enum class Outcome { acked, refused, unknown };

inline const char* outcome_name(Outcome o) {
    return o == Outcome::acked ? "acked" : o == Outcome::refused ? "refused" : "unknown";
}

struct NodeRef {
    int index = 0;
    std::string id;  // node id
};

// An error whose work may have been done anyway: the answer, not the request, was lost.
inline bool error_leaves_it_open(const velk::json::Value& reply) {
    const std::string m = text_at(reply, "message");
    return m.find("timed out") != std::string::npos || m.find("disconnected before responding") != std::string::npos;
}

// What the daemon said when a write of this thread was not acknowledged ("" for no answer).
inline thread_local std::string last_refusal;

inline Outcome outcome_of(const std::optional<velk::json::Value>& reply) {
    last_refusal.clear();
    if (!reply) return Outcome::unknown;
    if (type_of(*reply) == "error" || type_of(*reply) == "note_error") {
        last_refusal = text_at(*reply, "message");
        return error_leaves_it_open(*reply) ? Outcome::unknown : Outcome::refused;
    }
    return Outcome::acked;
}

struct Env {
    std::string work_dir;  // a directory every node can use
    Ms deadline{10000};    // for one write or list
};

// A note's path holds its id: "<id>--<name>.md".
inline std::string note_path(const std::string& id, const std::string& name) { return id + "--" + name + ".md"; }

struct Made {
    Outcome outcome = Outcome::unknown;
    std::string id;
};

class Kinds {
public:
    explicit Kinds(Env env) : env_(std::move(env)) {}
    const Env& env() const { return env_; }

    // `owner` is where the record is made (for replicated kinds: the node the client is on).
    // Notes get their id from the caller (`note_id`).
    Made create(Client& c, Kind k, const NodeRef& owner, const std::string& name, const std::string& note_id = {}) {
        const std::string dir = json_str(env_.work_dir);
        const std::string node = json_str(owner.id);
        auto named = [&](const char* type, const char* path, const std::string& want) {
            return [=](const velk::json::Value& v) { return type_of(v) == type && text_at(v, path) == want; };
        };
        std::optional<velk::json::Value> r;
        std::string id_path;
        switch (k) {
            case Kind::project:
                r = c.request("{\"type\":\"create_project\",\"name\":" + json_str(name) + ",\"working_dir\":" + dir +
                                  ",\"run_as_users\":{}}",
                              named("project_created", "project.name", name), env_.deadline);
                id_path = "project.id";
                break;
            case Kind::task:
                // A schedule that never comes round.
                r = c.request(
                    "{\"type\":\"create_task\",\"name\":" + json_str(name) +
                        ",\"executor\":{\"kind\":\"shell\",\"command_line\":\"true\"},\"working_dir\":" + dir +
                        ",\"schedule\":{\"type\":\"cron\",\"expression\":\"0 0 0 1 1 *\"},\"project_id\":null,"
                        "\"node_id\":" +
                        node + "}",
                    named("task_created", "task.name", name), env_.deadline);
                id_path = "task.id";
                break;
            case Kind::team:
                r = c.request("{\"type\":\"create_team\",\"name\":" + json_str(name) + ",\"working_dir\":" + dir +
                                  ",\"headless\":true,\"node_id\":" + node + "}",
                              named("team_created", "team.name", name), env_.deadline);
                id_path = "team.id";
                break;
            case Kind::chat:
                r = c.request("{\"type\":\"create_chat\",\"title\":" + json_str(name) +
                                  ",\"provider\":\"claude\",\"workspace_kind\":\"dedicated\",\"workspace_dir\":" +
                                  json_str(env_.work_dir + "/" + name) + "}",
                              named("chat_created", "chat.title", name), env_.deadline);
                id_path = "chat.id";
                break;
            case Kind::note: {
                const std::string request_id = "mk-" + note_id;
                r = c.request("{\"type\":\"create_note\",\"path\":" + json_str(note_path(note_id, name)) +
                                  ",\"request_id\":" + json_str(request_id) + ",\"node_id\":" + node + "}",
                              note_answer(request_id), env_.deadline);
                Made m{outcome_of(r), note_id};
                return m;
            }
            case Kind::session:
                r = c.request("{\"type\":\"new_session\",\"working_dir\":" + dir +
                                  ",\"mode\":\"pty\",\"command\":\"/bin/sh\",\"name\":" + json_str(name) +
                                  ",\"node_id\":" + node + "}",
                              named("session_created", "session.name", name), env_.deadline + Ms(5000));
                id_path = "session.id";
                break;
        }
        Made m{outcome_of(r), {}};
        if (m.outcome == Outcome::acked) m.id = text_at(*r, id_path);
        return m;
    }

    Outcome rename(Client& c, Kind k, const NodeRef& owner, const std::string& id, const std::string& old_name,
                   const std::string& name) {
        const std::string node = json_str(owner.id);
        // The node also pushes every change to each of its clients, this one too, and a push of the
        // rename before may come after its answer: only a record that bears the new name answers.
        auto same = [&](const char* type, const char* record) {
            const std::string id_path = std::string(record) + ".id", name_path = std::string(record) + ".name";
            return [=](const velk::json::Value& v) {
                return type_of(v) == type && text_at(v, id_path) == id && text_at(v, name_path) == name;
            };
        };
        switch (k) {
            case Kind::project:
                return outcome_of(c.request(
                    "{\"type\":\"update_project\",\"project_id\":" + json_str(id) + ",\"name\":" + json_str(name) + "}",
                    same("project_updated", "project"), env_.deadline));
            case Kind::task:
                return outcome_of(c.request("{\"type\":\"update_task\",\"task_id\":" + json_str(id) +
                                                ",\"name\":" + json_str(name) + ",\"node_id\":" + node + "}",
                                            same("task_updated", "task"), env_.deadline));
            case Kind::team:
                return outcome_of(c.request(
                    "{\"type\":\"update_team\",\"team_id\":" + json_str(id) + ",\"name\":" + json_str(name) + "}",
                    same("team_updated", "team"), env_.deadline));
            case Kind::chat:
                return outcome_of(c.request(
                    "{\"type\":\"rename_chat\",\"chat_id\":" + json_str(id) + ",\"title\":" + json_str(name) + "}",
                    [&](const velk::json::Value& v) {
                        return type_of(v) == "chat_updated" && text_at(v, "chat.id") == id &&
                               text_at(v, "chat.title") == name;
                    },
                    env_.deadline));
            case Kind::note: {
                const std::string request_id = "mv-" + name;
                return outcome_of(c.request("{\"type\":\"rename_note\",\"from\":" + json_str(note_path(id, old_name)) +
                                                ",\"to\":" + json_str(note_path(id, name)) + ",\"request_id\":" +
                                                json_str(request_id) + ",\"node_id\":" + node + "}",
                                            note_answer(request_id), env_.deadline));
            }
            case Kind::session:
                return outcome_of(c.request(
                    "{\"type\":\"rename_session\",\"session_id\":" + json_str(id) + ",\"name\":" + json_str(name) + "}",
                    [&](const velk::json::Value& v) {
                        return type_of(v) == "session_updated" && text_at(v, "session.id") == id &&
                               text_at(v, "session.name") == name;
                    },
                    env_.deadline));
        }
        return Outcome::unknown;
    }

    Outcome remove(Client& c, Kind k, const NodeRef& owner, const std::string& id, const std::string& name) {
        const std::string node = json_str(owner.id);
        auto gone = [&](const char* type, const char* path) {
            return [=](const velk::json::Value& v) { return type_of(v) == type && text_at(v, path) == id; };
        };
        switch (k) {
            case Kind::project:
                return outcome_of(c.request("{\"type\":\"delete_project\",\"project_id\":" + json_str(id) + "}",
                                            gone("project_deleted", "project_id"), env_.deadline));
            case Kind::task:
                return outcome_of(
                    c.request("{\"type\":\"delete_task\",\"task_id\":" + json_str(id) + ",\"node_id\":" + node + "}",
                              gone("task_deleted", "task_id"), env_.deadline));
            case Kind::team:
                return outcome_of(c.request("{\"type\":\"delete_team\",\"team_id\":" + json_str(id) + "}",
                                            gone("team_deleted", "team_id"), env_.deadline));
            case Kind::chat:
                return outcome_of(c.request("{\"type\":\"delete_chat\",\"chat_id\":" + json_str(id) + "}",
                                            gone("chat_deleted", "chat_id"), env_.deadline));
            case Kind::note: {
                const std::string request_id = "rm-" + id;
                return outcome_of(c.request("{\"type\":\"delete_note\",\"path\":" + json_str(note_path(id, name)) +
                                                ",\"request_id\":" + json_str(request_id) + ",\"node_id\":" + node +
                                                "}",
                                            note_answer(request_id), env_.deadline));
            }
            case Kind::session:
                return outcome_of(c.request("{\"type\":\"kill_session\",\"session_id\":" + json_str(id) + "}",
                                            gone("session_killed", "session_id"), env_.deadline));
        }
        return Outcome::unknown;
    }

    // What the client's node lists of kind `k` (the run's records only). Notes are asked of
    // every owner in `nodes`.
    Listing list(Client& c, Kind k, const std::vector<NodeRef>& nodes) {
        auto pick = [&](const velk::json::Value& reply, const char* array, const char* name_key) {
            std::vector<Seen> out;
            const auto* items = reply.find(array);
            if (!items) return out;
            for (const auto& item : items->as_array()) {
                Seen s{text_at(item, "id"), text_at(item, name_key)};
                if (s.name.rfind(kNamePrefix, 0) == 0) out.push_back(std::move(s));
            }
            return out;
        };
        auto ask = [&](const char* request, const char* type) {
            // The sentinel: a listing no node pushes.
            const bool projects = std::string_view(type) == "project_list";
            auto r =
                c.request_last(request, type, projects ? R"({"type":"list_teams"})" : R"({"type":"list_projects"})",
                               projects ? "team_list" : "project_list", env_.deadline);
            if (!r || type_of(*r) != type) return std::optional<velk::json::Value>();
            return r;
        };
        switch (k) {
            case Kind::project: {
                auto r = ask("{\"type\":\"list_projects\"}", "project_list");
                return r ? Listing(pick(*r, "projects", "name")) : std::nullopt;
            }
            case Kind::task: {
                auto r = ask("{\"type\":\"list_tasks\"}", "task_list");
                if (!r) return std::nullopt;
                // A list that says it lacks some node's tasks is not the whole list.
                if (const auto* lacking = r->find("unreachable_nodes"); lacking && !lacking->as_array().empty())
                    return std::nullopt;
                return pick(*r, "tasks", "name");
            }
            case Kind::team: {
                auto r = ask("{\"type\":\"list_teams\"}", "team_list");
                return r ? Listing(pick(*r, "teams", "name")) : std::nullopt;
            }
            case Kind::chat: {
                auto r = ask("{\"type\":\"list_chats\"}", "chat_list");
                return r ? Listing(pick(*r, "chats", "title")) : std::nullopt;
            }
            case Kind::session: {
                auto r = ask("{\"type\":\"list_sessions\"}", "session_list");
                return r ? Listing(pick(*r, "sessions", "name")) : std::nullopt;
            }
            case Kind::note: {
                std::vector<Seen> out;
                for (const auto& owner : nodes) {
                    auto one = list_notes(c, owner);
                    if (!one) return std::nullopt;
                    out.insert(out.end(), one->begin(), one->end());
                }
                return out;
            }
        }
        return std::nullopt;
    }

    // The run's notes `owner` holds, asked through the client's node.
    Listing list_notes(Client& c, const NodeRef& owner) {
        auto r = c.request(
            "{\"type\":\"list_notes\",\"node_id\":" + json_str(owner.id) + "}",
            [&](const velk::json::Value& v) {
                // One request is in flight: an error is its answer.
                return (type_of(v) == "note_list" && text_at(v, "node_id") == owner.id) || type_of(v) == "note_error";
            },
            env_.deadline);
        if (!r || type_of(*r) != "note_list") return std::nullopt;
        std::vector<Seen> out;
        const auto* entries = r->find("entries");
        if (!entries) return out;
        for (const auto& e : entries->as_array()) {
            const std::string path = text_at(e, "path");
            const auto cut = path.find("--");
            if (path.rfind(kNamePrefix, 0) != 0 || cut == std::string::npos || path.size() < cut + 5) continue;
            out.push_back({path.substr(0, cut), path.substr(cut + 2, path.size() - cut - 5)});
        }
        return out;
    }

    // Types `echo` of a numbered token into a session and says whether its output shows up in
    // the session's history within the deadline.
    Outcome type_token(Client& c, const std::string& session_id, int token) {
        // The shell computes the token, so the echoed command line never holds it.
        const std::string input = "echo T$((" + std::to_string(token) + "+0))T\\n";
        // Only the connection that holds the session may type into it.
        auto claimed = c.request(
            "{\"type\":\"claim_session\",\"session_id\":" + json_str(session_id) +
                ",\"client_name\":\"chaos\",\"reclaim_connection_ids\":[],\"force\":true}",
            [&](const velk::json::Value& v) {
                return type_of(v) == "session_updated" && text_at(v, "session.id") == session_id;
            },
            env_.deadline);
        if (const Outcome o = outcome_of(claimed); o != Outcome::acked) return o;
        c.send("{\"type\":\"send_pty_input\",\"session_id\":" + json_str(session_id) + ",\"data\":\"" + input + "\"}");
        const auto until = Clock::now() + env_.deadline;
        while (Clock::now() < until) {
            auto tokens = history_tokens(c, session_id);
            if (!tokens) return Outcome::unknown;
            for (int t : *tokens)
                if (t == token) return Outcome::acked;
            std::this_thread::sleep_for(Ms(100));
        }
        return Outcome::unknown;
    }

    // The tokens in a session's history, in the order they stand there; nothing without an answer.
    std::optional<std::vector<int>> history_tokens(Client& c, const std::string& session_id) {
        auto r = c.request(
            "{\"type\":\"get_session_history\",\"session_id\":" + json_str(session_id) + ",\"limit\":100000}",
            [&](const velk::json::Value& v) {
                return type_of(v) == "session_history" && text_at(v, "session_id") == session_id;
            },
            env_.deadline);
        if (!r || type_of(*r) != "session_history") return std::nullopt;
        std::vector<int> out;
        const auto* lines = r->find("lines");
        if (!lines) return out;
        for (const auto& line : lines->as_array()) {
            const std::string& s = line.as_string();
            for (auto at = s.find('T'); at != std::string::npos; at = s.find('T', at + 1)) {
                auto end = at + 1;
                while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
                if (end > at + 1 && end < s.size() && s[end] == 'T') {
                    out.push_back(std::stoi(s.substr(at + 1, end - at - 1)));
                    at = end;
                }
            }
        }
        return out;
    }

private:
    static std::function<bool(const velk::json::Value&)> note_answer(const std::string& request_id) {
        return [request_id](const velk::json::Value& v) {
            return (type_of(v) == "note_action_result" || type_of(v) == "note_error") &&
                   text_at(v, "request_id") == request_id;
        };
    }

    Env env_;
};

}  // namespace chaos
