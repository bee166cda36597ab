// Team messages: relay to members (history, inbox, status line, headless turn), the inbox and
// history reads, and the roster.
#include <algorithm>
#include <limits>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_turns.hpp"
#include "daemon/sessions/status_line.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/team_wiring.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::teams {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

std::string error_chain(const std::exception& e) { return e.what(); }

}  // namespace

// A member's node took the message: the history here keeps it as well.
asio::awaitable<rpc::Replies> TeamService::relay_forwarded(cm::RelayTeamMessage req, rpc::Replies replies) {
    // The two flags are independent: a reply list may hold both the taken message and errors about
    // single members.
    bool accepted = false, failed = false;
    for (const auto& r : replies) {
        if (const auto* m = r.get_if<sm::TeamMessage>(); m && m->team_id == req.team_id) {
            accepted = true;
            if (state_.database) {
                try {
                    // Only the history is written here, not an inbox. The member's node has
                    // already taken the message, so a failed insert is logged and the replies go
                    // back unchanged.
                    db_insert_team_message(*state_.database, req.team_id, m->message);
                } catch (const std::exception& e) {
                    log::warn(log_target::teams, "failed to persist forwarded team chat message",
                              {{"team_id", req.team_id.to_string()},
                               {"message_id", m->message.id.to_string()},
                               {"error", e.what()}});
                }
            }
        }
        if (r.get_if<sm::Error>()) failed = true;
    }
    // Neither a message nor an error came back, so the sender would learn nothing; an error is
    // added to say that it was not taken.
    if (!accepted && !failed) {
        auto team = table_.get(req.team_id);
        // A team known here decides which session is named in the error; otherwise it is the
        // addressee of the request. The name stays blank when there is neither.
        auto route = team ? team_routing_session(*team, req.to_session_id) : req.to_session_id;
        replies.push_back(sm::Error{"team message was not accepted by member session " +
                                    (route ? route->to_string() : std::string())});
    }
    co_return replies;
}

// Works in a fixed order: find the targets, check the accounts, store the message, show it as a
// status to each session, then run a turn for the headless ones. Failing to store ends it before
// anyone has seen the message; failing to reach one member does not stop the others.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayTeamMessage>> TeamService::relay_team_message(
    cm::RelayTeamMessage req, std::optional<rpc::SessionScope> asker) {
    auto team = co_await known_team(req.team_id);
    if (!team) co_return error_reply(team_not_found(req.team_id));
    std::vector<Uuid> targets;
    // With an addressee that session is the only target, even if it is the sender. Without one the
    // message goes to the leader and the workers but not back to the sender: from worker A in a
    // team of leader L and workers A and B, it goes to L and B. A sender outside the team removes
    // nobody.
    if (req.to_session_id) {
        targets.push_back(*req.to_session_id);
    } else {
        targets.push_back(team->leader_session_id);
        for (const auto& w : team->worker_session_ids) targets.push_back(w);
        std::erase(targets, req.from_session_id);
    }
    // Checked for the whole target list before the message is stored or shown to anyone.
    require_own_account(*team, targets, asker);
    // Built once, so the history, the inboxes, the status and the reply all carry the same id and
    // time.
    wire::TeamChatMessage message{Uuid::new_v4(), req.from_session_id, req.to_session_id, req.payload, now_utc()};
    // Kept (in the history and each addressee's inbox) before anyone reads it: a message the
    // database refuses is delivered to nobody and answered as the failure it is.
    if (auto db = state_.database) {
        // The lambda owns copies of all it uses, as it runs through run_blocking() apart from this
        // coroutine. A failure comes back as text, and an empty result means stored.
        auto store = [db, team_id = req.team_id, message, targets]() -> std::optional<std::string> {
            try {
                db_store_team_relay(*db, team_id, message, targets);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        if (auto refused = co_await run_blocking(std::move(store))) {
            log::warn(
                log_target::teams, "failed to persist team chat message",
                {{"team_id", req.team_id.to_string()}, {"message_id", message.id.to_string()}, {"error", *refused}});
            co_return error_reply(std::move(*refused));
        }
    }
    // Without a database the storing is skipped and the message is still delivered live.
    const wire::ServerMessage status = sm::TeamMessage{req.team_id, message};
    auto& lookups = *state_.session_lookups;
    // The label goes only into the text of headless turns; the status message carries the sender's
    // id instead.
    std::string label;
    if (req.from_session_id == team->leader_session_id) {
        label = "the team leader";
    } else {
        sessions::SessionPtr sender;
        try {
            sender = lookups.get_session(req.from_session_id);
        } catch (const std::exception&) {
        }
        // A lookup that throws and one that returns null count the same: an id with no session
        // here is taken for the operator.
        if (!sender) {
            label = "the operator";
        } else {
            const auto name = sender->info().name;
            label = name ? "teammate \"" + *name + "\"" : "teammate " + req.from_session_id.to_string();
        }
    }
    // Headless targets are set aside first, and each ends up in one of the other two lists once
    // its turn has been tried.
    std::vector<Uuid> delivered, undelivered, headless;
    for (const auto& t : targets) {
        sessions::SessionPtr s;
        try {
            s = lookups.get_session(t);
        } catch (const std::exception&) {
        }
        if (!s) {
            // Undelivered means only that no session here could be shown the message; with a
            // database, it already waits in the member's inbox.
            undelivered.push_back(t);
            continue;
        }
        // Headless sessions get the status too, in addition to the turn below.
        s->publish_status(status);
        if (s->view().info.mode == wire::SessionMode::Sdk)
            headless.push_back(t);
        else
            delivered.push_back(t);
    }
    wire::Answer<wire::ClientMessageKind::RelayTeamMessage> errors;
    if (!headless.empty()) {
        // A headless agent reads the message as input, so a first line tells it where the text
        // comes from, such as [Velk team "Docs" - message from the team leader], with the payload
        // starting on the next line.
        const std::string turn = "[Velk team \"" + team->name + "\" - message from " + label + "]\n" + req.payload;
        for (const auto& t : headless) {
            try {
                // Turns are sent one after another, each awaited before the next, so headless ids
                // follow the others in the delivered list.
                co_await state_.session_turns->send_input(t, turn, std::nullopt);
                delivered.push_back(t);
            } catch (const std::exception& e) {
                log::warn(log_target::teams, "failed to deliver team message to headless agent",
                          {{"session_id", t.to_string()}, {"error", e.what()}});
                undelivered.push_back(t);
                // Collected apart, so that the errors come after the message and the delivery
                // report in the answer.
                errors.send(
                    sm::Error{"failed to deliver message to team member " + t.to_string() + ": " + error_chain(e)});
            }
        }
    }
    wire::Answer<wire::ClientMessageKind::RelayTeamMessage> out;
    out.send(sm::TeamMessage{req.team_id, message});
    out.send(sm::TeamMessageDelivery{req.team_id, message.id, delivered, undelivered});
    out.send(std::move(errors));
    co_return out;
}

// Reads a member's inbox from a cursor. The caller sends the returned number as since_seq in its
// next request to carry on from there.
wire::Answer<wire::ClientMessageKind::GetTeamInbox> TeamService::get_team_inbox(const cm::GetTeamInbox& req) {
    const std::uint64_t since = req.since_seq.value_or(0);
    wire::Answer<wire::ClientMessageKind::GetTeamInbox> out;
    if (!state_.database) {
        // With no database there is nothing to read, and the cursor goes back unchanged so that
        // the caller does not lose its place.
        out.send(sm::TeamInbox{req.team_id, req.session_id, {}, since});
        return out;
    }
    std::vector<wire::InboxEntry> rows;
    try {
        rows = db_load_team_outbox(*state_.database, req.team_id, req.session_id, since);
    } catch (const std::exception& e) {
        throw Error("failed to read team inbox: " + outer_message(e));
    }
    // Taken before the rows are moved into the answer. Rows ending at seq 9 give 9 as the next
    // cursor; no rows after a request with 5 give 5 again.
    const std::uint64_t next = rows.empty() ? since : rows.back().seq;
    out.send(sm::TeamInbox{req.team_id, req.session_id, std::move(rows), next});
    return out;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeamMessages>> TeamService::get_team_messages(
    cm::GetTeamMessages req) {
    wire::Answer<wire::ClientMessageKind::GetTeamMessages> out;
    // No database means an empty history, whereas a failed read below is thrown as an error.
    if (!state_.database) {
        out.send(sm::TeamMessageHistory{req.team_id, {}});
        co_return out;
    }
    try {
        out.send(sm::TeamMessageHistory{req.team_id, db_load_team_messages(*state_.database, req.team_id)});
    } catch (const std::exception& e) {
        throw Error("failed to load team messages: " + outer_message(e));
    }
    co_return out;
}

namespace {

// What this node can tell about a member from its session. The defaults stand when it can tell
// nothing: state Unknown and no usage.
struct MemberActivity {
    std::optional<std::string> name;
    std::optional<std::string> working_dir;
    std::optional<sessions::AgentUsage> usage;
    std::optional<SystemTime> last_active;
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    wire::MemberState state = wire::MemberState::Unknown;
};

MemberActivity member_activity(const sessions::SessionLookups& lookups, const Uuid& id) {
    MemberActivity a;
    sessions::SessionPtr s;
    try {
        s = lookups.get_session(id);
    } catch (const std::exception&) {
    }
    if (!s) return a;
    auto v = s->view();
    // A session that is not local is treated like a missing one, so none of its details are passed
    // off as this node's own knowledge.
    if (!v.is_local) return a;
    a.name = std::move(v.info.name);
    a.working_dir = std::move(v.info.working_dir);
    a.last_active = v.info.last_active;
    a.provider = v.info.provider;
    // Exited is tested first and wins over the rest. Working is reported only for Sdk sessions
    // with a running agent, so a live session in another mode shows as Idle even while its agent
    // is busy.
    if (v.exited)
        a.state = wire::MemberState::Exited;
    else if (v.info.mode == wire::SessionMode::Sdk && v.agent_running)
        a.state = wire::MemberState::Working;
    else
        a.state = wire::MemberState::Idle;
    if (const auto& usage = s->usage()) a.usage = usage->read();
    return a;
}

// The window a member's agent reported, else the one its provider is known to have.
std::optional<std::pair<std::uint32_t, wire::ContextWindowSource>> context_window(
    const sessions::AgentUsage& u, wire::AgentProvider provider, const std::optional<std::string>& model) {
    if (u.context_window) return std::pair{*u.context_window, wire::ContextWindowSource::Reported};
    switch (provider) {
        case wire::AgentProvider::Claude: {
            // A Claude model whose name contains "[1m]" or "-1m" counts as 1,000,000 tokens; any
            // other name, or none, counts as 200,000.
            const bool long_context =
                model && (model->find("[1m]") != std::string::npos || model->find("-1m") != std::string::npos);
            return std::pair{long_context ? 1000000u : 200000u, wire::ContextWindowSource::Assumed};
        }
        case wire::AgentProvider::Codex: return std::pair{272000u, wire::ContextWindowSource::Assumed};
        // No window is assumed for the remaining providers, so their usage carries no percentage
        // unless the agent reports a window.
        default: return std::nullopt;
    }
}

std::optional<wire::MemberUsage> member_usage(const MemberActivity& a, const std::optional<std::string>& model) {
    // Before the first counted turn there is no usage at all, rather than a row of zeros.
    if (!a.usage || a.usage->turns == 0) return std::nullopt;
    const auto& u = *a.usage;
    wire::MemberUsage m;
    m.context_tokens = u.context_tokens;
    m.total_input_tokens = u.total_input_tokens;
    m.total_output_tokens = u.total_output_tokens;
    m.turns = u.turns;
    if (auto window = context_window(u, a.provider, model)) {
        m.context_window = window->first;
        m.context_window_source = window->second;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Multiplied before dividing to keep whole percents: 50,000 tokens in a window of 200,000
        // give 5,000,000 / 200,000 = 25. A count too large to multiply is held at the maximum, a
        // window of 0 divides as 1, and the cap of 100 keeps the result within eight bits.
        const std::uint64_t scaled = u.context_tokens > kMax / 100 ? kMax : u.context_tokens * 100;
        m.context_pct =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / std::max<std::uint64_t>(window->first, 1)));
    }
    return m;
}

}  // namespace

// Joins the team's record with what the local sessions show, the leader first and then the workers
// in the record's order. An id that is not in the table is an error.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeamRoster>> TeamService::get_team_roster(Uuid id) {
    auto team = table_.get(id);
    if (!team) throw Error(team_not_found(id));
    auto& lookups = *state_.session_lookups;
    std::vector<wire::TeamMember> members;
    // A headless team, or one whose leader id is nil, has no leader row.
    if (!team->headless && !team->leader_session_id.is_nil()) {
        auto a = member_activity(lookups, team->leader_session_id);
        wire::TeamMember m;
        m.session_id = team->leader_session_id;
        m.is_leader = true;
        m.name = a.name;
        m.role = "leader";
        m.agent = team->leader_agent;
        m.model = agent_model(team->leader_agent);
        m.state = a.state;
        m.working_dir = a.working_dir;
        // The leader has no start time of its own in the record, so the team's creation time is
        // used.
        m.started_at = team->created_at;
        m.last_activity = a.last_active;
        m.permission_mode = team->permission_mode;
        // The provider comes from the session and the model from the team's record; together they
        // decide the assumed context window.
        m.usage = member_usage(a, m.model);
        members.push_back(std::move(m));
    }
    for (const auto& w : team->worker_session_ids) {
        // The record's worker maps are keyed by the id's text form, not by the Uuid.
        const std::string key = w.to_string();
        auto a = member_activity(lookups, w);
        const auto* meta = team->worker_meta.find(key);
        wire::TeamMember m;
        m.session_id = w;
        m.is_leader = false;
        // A name in the worker's metadata takes precedence over the one its session has.
        m.name = meta && meta->name ? meta->name : a.name;
        if (const auto* role = team->worker_roles.find(key)) m.role = *role;
        const auto* agent = team->worker_agents.find(key);
        // A worker with no recorded agent is shown as Claude.
        m.agent = agent ? *agent : wire::TeamAgent(wire::TeamAgentKind::Claude);
        m.model = agent_model(m.agent);
        m.state = a.state;
        // Metadata wins where it exists, with the session's directory filling in for a missing
        // one. Without metadata the team's permission mode applies, and the branch and start time
        // stay at their defaults.
        if (meta) {
            m.branch = meta->branch;
            m.working_dir = meta->working_dir ? meta->working_dir : a.working_dir;
            m.started_at = meta->started_at;
            m.permission_mode = meta->permission_mode;
        } else {
            m.working_dir = a.working_dir;
            m.permission_mode = team->permission_mode;
        }
        m.last_activity = a.last_active;
        if (const auto* r = team->worker_results.find(key)) m.result = *r;
        m.usage = member_usage(a, m.model);
        members.push_back(std::move(m));
    }
    wire::Answer<wire::ClientMessageKind::GetTeamRoster> out;
    out.send(sm::TeamRoster{id, std::move(members), team->queued_assignments});
    co_return out;
}

}  // namespace velk::teams
