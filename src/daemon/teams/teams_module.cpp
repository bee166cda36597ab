/*
 * Connects the team service to the daemon. Request handlers, the owner lookup and the replication
 * callback reach one TeamService through a shared atomic holder, while team changes go out to
 * clients from a broadcast channel. Handlers look the service up when a request comes, so they can
 * be registered before there is one. start() restores the state, publishes the service, subscribes
 * to session ends and then revives members. stop() empties the holder, so that later requests
 * fail, and wait_stopped() gives the service's tasks a limited time to end.
 */
#include "daemon/teams/teams_module.hpp"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "daemon/core/cluster_link.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/previous_run.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/teams/team_replication.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/worker_ends.hpp"

namespace velk::teams {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

// What the handlers share with the module: the service while the daemon runs (null before
// start-up and after shutdown). The handler table may outlive the module object.
class TeamsDomain : public std::atomic<std::shared_ptr<TeamService>> {
public:
    // The returned pointer keeps the service alive for its caller, even when stop() empties the
    // holder in the middle of a request.
    std::shared_ptr<TeamService> service() const { return load(); }
    // A request before start-up gets this error.
    std::shared_ptr<TeamService> service_or_throw() const {
        auto s = service();
        if (!s) throw std::runtime_error("teams are not available yet");
        return s;
    }
};
using Domain = std::shared_ptr<TeamsDomain>;

// Served here: the router sends a request about a team whose members run elsewhere there. A
// serve that takes a third argument is given the session token the request came with.
template <typename T, typename Local>
rpc::KindRequestHandler<T::kind_v> local(Domain d, Local serve) {
    // The service pointer and the request stay in this coroutine's frame until serve has finished.
    // A serve that is no coroutine itself can therefore take both by reference and simply return
    // the service's awaitable.
    return [d, serve](rpc::Request req) -> rpc::Answering<T::kind_v> {
        auto s = d->service_or_throw();
        // Chosen at compile time from the signature of serve: the one for UpdateTeam takes an
        // Asker and gets the connection's session scope, the one for DeleteTeam takes two
        // arguments and lands in the else branch.
        if constexpr (std::is_invocable_v<Local, TeamService&, const T&, const std::optional<rpc::SessionScope>&>)
            co_return co_await serve(*s, req.as<T>(), req.connection->session_scope);
        else
            co_return co_await serve(*s, req.as<T>());
    };
}

using Asker = std::optional<rpc::SessionScope>;

// Without a service this answers with an empty Owner, where the request handlers would throw.
asio::awaitable<rpc::Owner> owner_of(Domain d, wire::ClientMessage message) {
    auto s = d->service();
    if (!s) co_return rpc::Owner{};
    co_return co_await s->team_owner(message);
}

// The unchecked dereference holds because this hook is attached to the RelayTeamMessage entry
// alone; for another kind of message get_if would give null. Without a service the replies pass
// through as they came.
asio::awaitable<rpc::Replies> relay_forwarded(Domain d, wire::ClientMessage message, rpc::Replies replies) {
    auto s = d->service();
    if (!s) co_return replies;
    co_return co_await s->relay_forwarded(*message.get_if<cm::RelayTeamMessage>(), std::move(replies));
}

// A team this node asked another to make.
asio::awaitable<rpc::Replies> remember_made_on(Domain d, wire::ClientMessage message, rpc::Replies replies) {
    // A target that is absent or does not parse leaves node empty. Nothing is recorded then, and
    // the replies still go back.
    auto node = Uuid::try_parse(wire::client_message_target_node(message).value_or(""));
    if (auto s = d->service(); s && node) co_await s->remember_made_on(*node, replies);
    co_return replies;
}

// Lag and closure are dealt with first, since r.value is read only once a change has really
// arrived.
asio::awaitable<rpc::PushOutcome> push_team_change(Lasting<rpc::PushConnection> conn, RecvResult<TeamChange> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "team_change broadcast lagged; some team events were lost"))
        co_return *o;
    const auto& ch = r.value->change;
    if (const auto* up = std::get_if<TeamChange::Upserted>(&ch))
        co_return rpc::pushed(conn->send_shared(
            up->team, [&] { return wire::ServerMessage(wire::server_message::TeamUpdated{*up->team}); }));
    // std::get throws on another alternative, so a new kind of TeamChange needs its own branch
    // above this line.
    co_return rpc::pushed(conn->send(wire::server_message::TeamDeleted{std::get<TeamChange::Removed>(ch).team_id}));
}

class TeamsModule final : public DaemonModule {
public:
    explicit TeamsModule(NeedsOf<TeamNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "teams"; }

    void register_replication(ReplicatedRecords& records) override {
        // The callback captures the holder and not the service, because no service exists yet when
        // this runs before start().
        register_team_replication(
            records, [d = domain_] { return d->service(); }, needs_);
    }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        pushes.add<TeamChange>(needs_().channels->team_change_tx, push_team_change);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        auto d = domain_;
        auto handlers = table.of(needs_);
        rpc::EntryOptions creation;
        // Runs for a CreateTeam that another node has answered, so that this node learns where the
        // team was made.
        creation.after_forward = [d](std::shared_ptr<const rpc::ConnectionContext>, wire::ClientMessage m,
                                     rpc::Replies replies) {
            return remember_made_on(d, std::move(m), std::move(replies));
        };
        handlers.add<K::CreateTeam>(
            [d](rpc::Request req) -> rpc::Answering<K::CreateTeam> {
                auto s = d->service_or_throw();
                auto r = co_await s->create_team(req.as<cm::CreateTeam>());
                // Reached only when create_team did not throw, so a failed request announces
                // nothing. The other handlers that change a team keep the same order: change,
                // announce, reply.
                s->announce(r.messages(), true);
                co_return r;
            },
            std::move(creation));
        handlers.add<K::GetTeam>([d](rpc::Request req) -> rpc::Answering<K::GetTeam> {
            auto s = d->service_or_throw();
            co_return co_await s->get_team(req.as<cm::GetTeam>().team_id);
        });
        // list_teams is not awaited, so the temporary service pointer has to last only for this
        // one expression.
        handlers.add<K::ListTeams>(
            [d](rpc::Request) -> rpc::Answering<K::ListTeams> { co_return d->service_or_throw()->list_teams(); });
        handlers.add<K::UpdateTeam>(local<cm::UpdateTeam>(
            d, [](Lasting<TeamService> s, cm::UpdateTeam m, Asker asker) -> rpc::Answering<K::UpdateTeam> {
                auto r = co_await s->update_team(m, asker);
                s->announce(r.messages(), false);
                co_return r;
            }));
        handlers.add<K::DeleteTeam>(
            local<cm::DeleteTeam>(d, [](Lasting<TeamService> s, cm::DeleteTeam m) -> rpc::Answering<K::DeleteTeam> {
                auto r = co_await s->delete_team(m.team_id);
                s->announce(r.messages(), false);
                co_return r;
            }));
        handlers.add<K::SpawnWorker>(local<cm::SpawnWorker>(
            d, [](Lasting<TeamService> s, cm::SpawnWorker m, Asker asker) -> rpc::Answering<K::SpawnWorker> {
                auto r = co_await s->spawn_worker_request(m, asker);
                s->announce(r.messages(), true);
                co_return r;
            }));
        handlers.add<K::Assign>(
            local<cm::Assign>(d, [](Lasting<TeamService> s, cm::Assign m, Asker asker) -> rpc::Answering<K::Assign> {
                auto r = co_await s->assign(m, asker);
                s->announce(r.messages(), true);
                co_return r;
            }));
        handlers.add<K::Handoff>(
            local<cm::Handoff>(d, [](Lasting<TeamService> s, cm::Handoff m, Asker asker) -> rpc::Answering<K::Handoff> {
                auto r = co_await s->handoff(m, asker);
                s->announce(r.messages(), true);
                co_return r;
            }));
        handlers.add<K::ReportWorkerResult>(local<cm::ReportWorkerResult>(
            d, [](Lasting<TeamService> s, cm::ReportWorkerResult m) -> rpc::Answering<K::ReportWorkerResult> {
                auto r = co_await s->report_worker_result(m);
                // A reported result may let a queued assignment start. Its messages are added to r
                // before the announcement, so that the announcement and the reply both carry the
                // result and what it set going.
                auto drained = co_await s->start_queued_assignment(m.team_id);
                r.send(std::move(drained));
                s->announce(r.messages(), true);
                co_return r;
            }));
        handlers.add<K::TeamWait>(
            local<cm::TeamWait>(d, [](TeamService& s, const cm::TeamWait& m) { return s.team_wait(m); }));
        rpc::EntryOptions relay;
        relay.after_forward = [d](std::shared_ptr<const rpc::ConnectionContext>, wire::ClientMessage m,
                                  rpc::Replies replies) {
            return relay_forwarded(d, std::move(m), std::move(replies));
        };
        handlers.add<K::RelayTeamMessage>(
            local<cm::RelayTeamMessage>(d, [](TeamService& s, const cm::RelayTeamMessage& m,
                                              const Asker& asker) { return s.relay_team_message(m, asker); }),
            std::move(relay));
        handlers.add<K::GetTeamInbox>(local<cm::GetTeamInbox>(
            d, [](Lasting<TeamService> s, cm::GetTeamInbox m) -> rpc::Answering<K::GetTeamInbox> {
                co_return s->get_team_inbox(m);
            }));
        handlers.add<K::GetTeamMessages>([d](rpc::Request req) -> rpc::Answering<K::GetTeamMessages> {
            auto s = d->service_or_throw();
            co_return co_await s->get_team_messages(req.as<cm::GetTeamMessages>());
        });
        handlers.add<K::GetTeamRoster>(local<cm::GetTeamRoster>(
            d, [](TeamService& s, const cm::GetTeamRoster& m) { return s.get_team_roster(m.team_id); }));
        handlers.add<K::TeamMerge>(local<cm::TeamMerge>(
            d, [](TeamService& s, const cm::TeamMerge& m, const Asker& asker) { return s.team_merge(m, asker); }));
        handlers.add<K::RefreshTeamLeader>([d](rpc::Request req) -> rpc::Answering<K::RefreshTeamLeader> {
            auto s = d->service_or_throw();
            co_return co_await s->refresh_team_leader(req.as<cm::RefreshTeamLeader>(), req.connection->session_scope);
        });
        // The lookup works from the whole message and ignores the Uuid it is handed.
        table.set_owner_lookup(wire::RequestTarget::team,
                               [d](wire::ClientMessage m, Uuid) { return owner_of(d, std::move(m)); });
    }

    asio::awaitable<void> start() override {
        auto state = needs_();
        auto service = std::make_shared<TeamService>(state);
        // Restoring comes before the store below: once the holder is filled, handlers can reach
        // the service, and they must not see it half loaded.
        service->restore();
        domain_->store(service);
        // Subscribed before any member starts, so that no end goes unheard.
        if (state.session_news && state.session_control)
            service->tasks().spawn(
                state.session_control->executor(),
                watch_worker_ends(service, state.session_news->completion.subscribe(), state.draining));
        // Without a previous run the lists are empty, and revive_members is still called. It is
        // skipped only when there is no session control.
        auto previous = state.previous_run ? state.previous_run->take_for_revival() : sessions::PreviousRunSessions{};
        if (state.session_control) co_await service->revive_members(previous.sessions, previous.resume_ids);
    }

    void stop() override {
        // The exchange makes new lookups find null in one step, while stopping_ keeps the service
        // for wait_stopped(). Before start() it yields null and there is nothing to close.
        stopping_ = domain_->exchange(nullptr);
        if (stopping_) stopping_->tasks().close();
    }

    asio::awaitable<void> wait_stopped() override {
        // Taking the pointer out means that a second call returns at once. The local copy holds
        // the service through the wait.
        auto service = std::exchange(stopping_, nullptr);
        if (!service) co_return;
        const bool ended = co_await service->tasks().join_for(std::chrono::seconds(5));
        // Tasks that are still running after five seconds are cancelled, so one stuck task cannot
        // hold up the shutdown for good.
        if (!ended) service->tasks().cancel();
    }

private:
    NeedsOf<TeamNeeds> needs_;
    // Made with the module and never replaced, so what is registered before start() shares the
    // holder that start() fills.
    Domain domain_ = std::make_shared<TeamsDomain>();
    std::shared_ptr<TeamService> stopping_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_teams_module(NeedsOf<TeamNeeds> needs) {
    return std::make_unique<TeamsModule>(needs);
}

}  // namespace velk::teams
