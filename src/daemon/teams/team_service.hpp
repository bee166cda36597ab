#pragma once
// The teams of this daemon and the operations on them. Every change of a team holds that
// team's lock from reading it to storing it, so the worker cap holds and no change is lost.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "daemon/teams/team_accounts.hpp"
#include "daemon/teams/team_homes.hpp"
#include "daemon/teams/team_needs.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/team_table.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/session.hpp"
#include "wire/team.hpp"

namespace velk::teams {

struct AgentLaunch;
struct NewWorker;

// Where and how a member's tools reach the daemon.
struct SpawnContext {
    std::string daemon_address;
    std::string token;
    bool tls = false;
};

struct WorkerSpawnRequest {
    Uuid team_id;
    std::string working_dir;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::string> name;
    std::optional<wire::TeamAgent> agent;
    std::optional<std::string> role;
    std::optional<wire::ModelTier> tier;
    std::optional<wire::PermissionMode> permission_mode;
    SpawnContext context;
    bool with_checkout = false;
    // Absent: the team's account.
    std::optional<RunAs> run_as{};
};

struct SpawnOutcome {
    std::optional<wire::Team> team;
    wire::server_message::WorkerSpawned reply;
    std::optional<wire::SessionInfo> worker_session;
};

inline constexpr std::size_t kMaxActiveWorkers = 5;
// A queued assignment rides in the team's record, which every change sends whole to each client
// and peer: a session token queues no more than this many.
inline constexpr std::size_t kMaxQueuedForSessionToken = 32;

std::size_t active_worker_count(const wire::Team& team);
// The lowest index no live worker holds: live is a worker that has not reported, or one whose
// program `runs` still (a reported worker's dev server or database is still in use).
std::uint32_t next_worker_index(const wire::Team& team, const std::function<bool(const Uuid&)>& runs);
std::string team_not_found(const Uuid& id);
// The first turn of a refreshed leader: a header naming the team, what happened, and the notes
// the leader left itself (trimmed), or a fixed text when it left none.
std::string leader_refresh_prompt(const std::string& team_name, const std::optional<std::string>& carryover);
// The member whose node serves a team request: `to` when given, else the leader, else the first
// worker; none for a team without members.
std::optional<Uuid> team_routing_session(const wire::Team& team, const std::optional<Uuid>& to);

class TeamService : public std::enable_shared_from_this<TeamService> {
public:
    explicit TeamService(TeamNeeds state) : state_(std::move(state)) {}

    TeamTable& table() { return table_; }
    ResultWaiters& waiters() { return waiters_; }
    // What the teams start beyond a request (a leader's delayed refresh), ended with the module.
    TaskScope& tasks() { return tasks_; }
    SpawnContext spawn_context() const;
    // The node's `default_session_user`; a blank one is no user.
    std::optional<std::string> default_session_user() const;
    // The user a member of a team of this project runs as here: the project's entry for this
    // node, else its "*" entry, else `fallback`.
    std::optional<std::string> member_run_as_user(const std::optional<Uuid>& project_id,
                                                  std::optional<std::string> fallback) const;
    // The account the team's work runs as here: the one it was made with. A team stored before
    // teams kept theirs takes the one its project or the node's default names now, once.
    RunAs team_account(const wire::Team& team);
    // A member's account: the one its session runs as here, else the one it was started as.
    RunAs member_account(const wire::Team& team, const Uuid& member);
    // Into the database (with the accounts the team now keeps), then the table and the peers.
    // Throws, having changed nothing, when the database refuses it.
    boost::asio::awaitable<void> publish(wire::Team team, std::vector<StoredTeamAccount> accounts = {});
    // A copy from elsewhere (a peer's, the stamped one of a change made here): a refusal is logged.
    void persist_team(const wire::Team& team);
    // Keeps the session manager's standing instructions in step with the team.
    void sync_instructions(const wire::Team& team);

    // Start-up: the stored teams and removed ids, then the members of the previous run.
    void restore();
    boost::asio::awaitable<void> revive_members(std::vector<wire::SessionInfo> previous,
                                                std::map<Uuid, std::string> resume_ids);
    // A team change made on another node; clients are told when it changed what this node held.
    void apply_replicated(const wire::Team* upserted, const std::optional<Uuid>& removed);
    // A team as a peer's snapshot left it: taken like a change, but not told to clients (the
    // snapshot push sends every team). Whether it was new or changed here.
    bool take_replicated(const wire::Team& team);
    // The teams held here that `marks` names, read under the lock take_replicated holds, so that
    // a team another apply is taking meanwhile is seen.
    std::vector<Uuid> held_among(const std::map<Uuid, SystemTime>& marks);
    // Whether a change of this team made here has stored its row and the replicated state has not
    // taken it yet: that row is not stale, whatever a snapshot merged meanwhile lacks.
    bool publishing(const Uuid& id);

    // Requests.
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateTeam>> create_team(
        wire::client_message::CreateTeam req);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeam>> get_team(Uuid id);
    wire::Answer<wire::ClientMessageKind::ListTeams> list_teams();
    // `asker`: the session token the request came with, if any. Its session's account is the most
    // any worker it asks for runs as, and no member that runs as another account takes
    // instructions, messages or a context refresh from it.
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateTeam>> update_team(
        wire::client_message::UpdateTeam req, std::optional<rpc::SessionScope> asker = std::nullopt);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteTeam>> delete_team(Uuid id);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SpawnWorker>> spawn_worker_request(
        wire::client_message::SpawnWorker req, std::optional<rpc::SessionScope> asker = std::nullopt);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Assign>> assign(
        wire::client_message::Assign req, std::optional<rpc::SessionScope> asker = std::nullopt);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Handoff>> handoff(
        wire::client_message::Handoff req, std::optional<rpc::SessionScope> asker = std::nullopt);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>> report_worker_result(
        wire::client_message::ReportWorkerResult req);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>> start_queued_assignment(
        Uuid team_id);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TeamWait>> team_wait(
        wire::client_message::TeamWait req);
    // A worker whose program ended (`exit_code` as its session's end told it) before it reported
    // is reported so, with that status, to its team and whoever waits for it; its team's queue
    // then goes on. A worker that reported is left as it reported.
    boost::asio::awaitable<void> report_ended_worker(Uuid worker, std::optional<std::int32_t> exit_code);
    // Reports each unreported worker of this node whose session is gone (its end was missed).
    boost::asio::awaitable<void> report_vanished_workers();
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayTeamMessage>> relay_team_message(
        wire::client_message::RelayTeamMessage req, std::optional<rpc::SessionScope> asker = std::nullopt);
    wire::Answer<wire::ClientMessageKind::GetTeamInbox> get_team_inbox(const wire::client_message::GetTeamInbox& req);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeamMessages>> get_team_messages(
        wire::client_message::GetTeamMessages req);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeamRoster>> get_team_roster(Uuid id);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TeamMerge>> team_merge(
        wire::client_message::TeamMerge req, std::optional<rpc::SessionScope> asker = std::nullopt);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RefreshTeamLeader>> refresh_team_leader(
        wire::client_message::RefreshTeamLeader req, std::optional<rpc::SessionScope> asker = std::nullopt);

    // Where a team request runs: on the node that runs the team's members, where its lock,
    // waiters and worktrees are. The member routed by is the one the request names (an inbox's,
    // a message's addressee, the leader to refresh), else the leader, else the first worker; a
    // team with neither runs on its project's node. A team or member record not here yet is
    // waited for briefly; one without members and project runs on the node this one passed its
    // creation on to. The timeout covers the waits the request itself makes.
    boost::asio::awaitable<rpc::Owner> team_owner(wire::ClientMessage request);
    // After another node made a team this node passed the creation on to: while the team has no
    // member to route by, its requests go to that node.
    boost::asio::awaitable<void> remember_made_on(Uuid node, rpc::Replies replies);
    // After a member's node took a message: this node keeps it in the team's history too.
    boost::asio::awaitable<rpc::Replies> relay_forwarded(wire::client_message::RelayTeamMessage req,
                                                         rpc::Replies replies);

    // Tells every client about the teams and member sessions the replies name.
    void announce(const rpc::Replies& replies, bool sessions);

private:
    void remember_account(const Uuid& team_id, const Uuid& id, const RunAs& account);
    // Throws the database's refusal; the accounts are kept in memory only once stored.
    void store_team(const wire::Team& team, const std::vector<StoredTeamAccount>& accounts = {});
    // Kills a session started for a change that was not stored; a failure is logged.
    boost::asio::awaitable<void> stop_member(Uuid session_id);
    // The account of a session that runs here; none when it does not.
    std::optional<RunAs> session_account(const Uuid& session_id) const;
    // The account a session token's session runs as; refused when that session is gone.
    RunAs asker_account(const rpc::SessionScope& asker) const;
    // Refuses, for a session token, steering any of `members` that runs as another account.
    void require_own_account(const wire::Team& team, const std::vector<Uuid>& members,
                             const std::optional<rpc::SessionScope>& asker);
    // Stores `result` as the worker's, tells its waiter and publishes the team; nothing when the
    // team is gone or, with `unless_reported`, the worker reported already. Throws for a
    // session that is no worker of the team.
    boost::asio::awaitable<std::optional<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>>>
    store_worker_result(Uuid team_id, Uuid worker, wire::WorkerResult result, bool unless_reported);
    // Whether the program of a member's session still runs; a session of another node's is
    // taken to run (its node knows).
    bool member_program_runs(const Uuid& member) const;
    // The workers this run of the daemon started: of these alone a session that went has ended.
    void note_started_here(const Uuid& worker);
    bool started_here(const Uuid& worker) const;
    // The caller holds the team's lock.
    boost::asio::awaitable<SpawnOutcome> spawn_worker_locked(WorkerSpawnRequest request);
    // The steps of spawn_worker_locked: the worker's folder (beside the leader's, or a checkout of
    // its own); its session started; the worker listed in the team and the team stored (its
    // session and checkout taken back, and the refusal thrown, when the team is not stored).
    boost::asio::awaitable<NewWorker> place_worker(NewWorker w);
    boost::asio::awaitable<wire::SessionInfo> start_worker_session(NewWorker w, AgentLaunch launch,
                                                                   std::vector<std::string> args);
    boost::asio::awaitable<NewWorker> enlist_worker(NewWorker w);
    boost::asio::awaitable<SpawnOutcome> spawn_worker(WorkerSpawnRequest request);
    std::optional<std::string> session_working_dir(const Uuid& session_id) const;
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateTeam>> create_team_locally(
        wire::client_message::CreateTeam req);
    // Routing. The team, waited for a little in a cluster when not here yet; the member's
    // record likewise. An id whose wait ran out is not waited for again, so a record that is
    // gone for good does not slow every later request.
    boost::asio::awaitable<std::optional<wire::Team>> known_team(Uuid team_id);
    boost::asio::awaitable<void> await_member_record(Uuid member);
    // The member a request routes by; nothing for a team or member this node cannot route by.
    boost::asio::awaitable<std::optional<Uuid>> routing_member(wire::ClientMessage request);
    bool gave_up_on(const Uuid& id);
    void give_up_on(const Uuid& id);

    // A change of one team under way, from before its row is stored to its end.
    class Publishing {
    public:
        Publishing(TeamService& service, const Uuid& id);
        ~Publishing();
        Publishing(const Publishing&) = delete;
        Publishing& operator=(const Publishing&) = delete;

    private:
        TeamService& service_;
        Uuid id_;
    };

    TeamNeeds state_;
    TeamTable table_;
    TeamAccounts accounts_;
    TeamHomes homes_;
    ResultWaiters waiters_;
    std::mutex gave_up_mutex_;
    std::mutex settle_mutex_;  // take_replicated's read of the state and its put, as one
    std::set<Uuid> gave_up_;
    std::mutex publishing_mutex_;
    std::multiset<Uuid> publishing_;
    mutable std::mutex started_mutex_;
    std::set<Uuid> started_here_;
    TaskScope tasks_;
};

}  // namespace velk::teams
