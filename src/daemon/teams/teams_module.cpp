#include "daemon/teams/teams_module.hpp"

#include <mutex>

#include "daemon/core/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/teams/team_service.hpp"
#include "wire/state_mutation.hpp"

namespace velk::teams {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

struct PreviousRun {
    std::mutex mutex;
    std::vector<wire::SessionInfo> sessions;
    std::map<Uuid, std::string> resume_ids;
};

PreviousRun& previous_run() {
    static PreviousRun run;
    return run;
}

// The service of the running daemon; a request before start-up gets this error.
std::shared_ptr<TeamService> service_or_throw() {
    auto s = running_team_service();
    if (!s) throw std::runtime_error("teams are not available yet");
    return s;
}

class TeamsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "teams"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add(K::CreateTeam, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->create_team(req.as<cm::CreateTeam>());
            s->announce(r, true);
            co_return r;
        });
        table.add(K::GetTeam, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->get_team(req.as<cm::GetTeam>().team_id);
        });
        table.add(K::ListTeams, [](rpc::Request) -> asio::awaitable<Replies> { co_return service_or_throw()->list_teams(); });
        table.add(K::UpdateTeam, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->update_team(req.as<cm::UpdateTeam>());
            s->announce(r, false);
            co_return r;
        });
        table.add(K::DeleteTeam, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->delete_team(req.as<cm::DeleteTeam>().team_id);
            s->announce(r, false);
            co_return r;
        });
        table.add(K::SpawnWorker, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->spawn_worker_request(req.as<cm::SpawnWorker>());
            s->announce(r, true);
            co_return r;
        });
        table.add(K::Assign, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->assign(req.as<cm::Assign>());
            s->announce(r, true);
            co_return r;
        });
        table.add(K::Handoff, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            Replies r = co_await s->handoff(req.as<cm::Handoff>());
            s->announce(r, true);
            co_return r;
        });
        table.add(K::ReportWorkerResult, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            const auto& report = req.as<cm::ReportWorkerResult>();
            Replies r = co_await s->report_worker_result(report);
            Replies drained = co_await s->start_queued_assignment(report.team_id);
            for (auto& m : drained) r.push_back(std::move(m));
            s->announce(r, true);
            co_return r;
        });
        table.add(K::TeamWait, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->team_wait(req.as<cm::TeamWait>());
        });
        table.add(K::RelayTeamMessage, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->relay_team_message(req.as<cm::RelayTeamMessage>());
        });
        table.add(K::GetTeamInbox, [](rpc::Request req) -> asio::awaitable<Replies> {
            co_return service_or_throw()->get_team_inbox(req.as<cm::GetTeamInbox>());
        });
        table.add(K::GetTeamMessages, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->get_team_messages(req.as<cm::GetTeamMessages>());
        });
        table.add(K::GetTeamRoster, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->get_team_roster(req.as<cm::GetTeamRoster>().team_id);
        });
        table.add(K::TeamMerge, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->team_merge(req.as<cm::TeamMerge>());
        });
        table.add(K::RefreshTeamLeader, [](rpc::Request req) -> asio::awaitable<Replies> {
            auto s = service_or_throw();
            co_return co_await s->refresh_team_leader(req.as<cm::RefreshTeamLeader>());
        });
    }

    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        auto service = std::make_shared<TeamService>(state);
        service->restore();
        set_running_team_service(service);
        std::vector<wire::SessionInfo> sessions;
        std::map<Uuid, std::string> resume_ids;
        {
            auto& run = previous_run();
            std::lock_guard lock(run.mutex);
            sessions = std::move(run.sessions);
            resume_ids = std::move(run.resume_ids);
            run.sessions.clear();
            run.resume_ids.clear();
        }
        if (state->session_manager) co_await service->revive_members(sessions, resume_ids);
    }

    void stop() override { set_running_team_service(nullptr); }
};

}  // namespace

std::unique_ptr<DaemonModule> make_teams_module() { return std::make_unique<TeamsModule>(); }

void remember_previous_run(std::vector<wire::SessionInfo> sessions, std::map<Uuid, std::string> resume_ids) {
    auto& run = previous_run();
    std::lock_guard lock(run.mutex);
    run.sessions = std::move(sessions);
    run.resume_ids = std::move(resume_ids);
}

bool apply_replicated_change(const wire::StateMutation& change) {
    const auto* up = change.get_if<wire::state_mutation::TeamUpserted>();
    const auto* removed = change.get_if<wire::state_mutation::TeamRemoved>();
    if (!up && !removed) return false;
    auto service = running_team_service();
    if (!service) return true;
    if (up) service->apply_replicated(&up->team, std::nullopt);
    else service->apply_replicated(nullptr, removed->team_id);
    return true;
}

}  // namespace velk::teams
