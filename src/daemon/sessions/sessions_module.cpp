#include "daemon/sessions/sessions_module.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/core/peer_relay.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/peer_session_announce.hpp"
#include "daemon/sessions/peer_session_messages.hpp"
#include "daemon/sessions/reaper.hpp"
#include "daemon/sessions/session_follow.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "daemon/sessions/session_pushes.hpp"
#include "daemon/sessions/session_requests.hpp"

namespace velk::sessions {

namespace {

using K = wire::ClientMessage::Kind;

// What the stop waits for the removals still queued to be replicated.
constexpr std::chrono::seconds kTableTasksAtStop{10};

// The project service's questions, answered from the session table.
class ProjectSessionsAnswer final : public projects::ProjectSessions {
public:
    explicit ProjectSessionsAnswer(std::shared_ptr<SessionManager> manager) : manager_(std::move(manager)) {}

    std::vector<Uuid> sessions_of(const Uuid& project_id) override {
        std::vector<Uuid> out;
        for (const auto& id : manager_->lookups().list()) {
            SessionPtr s;
            try {
                s = manager_->lookups().get_session(id);
            } catch (const std::exception&) {
                continue;
            }
            if (s->read([&](const SessionState& st) { return st.info.project_id == project_id; })) out.push_back(id);
        }
        return out;
    }

    std::optional<Uuid> live_session_project(const Uuid& session_id) override {
        // One lookup: this is asked twice for every keystroke.
        try {
            return manager_->lookups().get_session(session_id)->read([](const SessionState& st) {
                return st.is_live_here() ? st.info.project_id : std::nullopt;
            });
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    boost::asio::awaitable<void> kill(Uuid session_id) override { co_await manager_->lifecycle().kill(session_id); }

private:
    std::shared_ptr<SessionManager> manager_;
};

class SessionsModule final : public DaemonModule {
public:
    explicit SessionsModule(NeedsOf<SessionNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "sessions"; }
    void register_replication(ReplicatedRecords& records) override { register_session_replication(records, needs_); }
    void register_peer_servers(PeerServers& servers) override {
        register_peer_session_messages(servers, needs_);
        register_ownership_greeting(servers, needs_);
    }
    void register_domain_pushes(rpc::ClientPushes& pushes) override { register_session_pushes(pushes, needs_()); }
    void register_handlers(rpc::HandlerTable& table) override {
        register_session_requests(table, needs_);
        // A session token counts only while its session lives here.
        table.set_session_token_lookup(
            [manager = manager_](std::string_view token) -> std::optional<rpc::SessionScope> {
                auto held = manager->load();
                if (!held) return std::nullopt;
                auto scope = held->session_tokens().find(token);
                if (scope && !held->lookups().is_local_live_session(scope->session_id)) scope.reset();
                return scope;
            });
        table.set_session_place([manager = manager_](const Uuid& id) {
            using Place = rpc::HandlerTable::SessionPlace;
            auto held = manager->load();
            if (!held) return Place::none;
            if (held->lookups().is_local_live_session(id) || held->lookups().ended_here(id)) return Place::here;
            try {
                held->lookups().get_session(id);
                return Place::copy;
            } catch (const SessionNotFound&) {
                return Place::none;
            }
        });
        table.set_claim_holder([manager = manager_](const Uuid& id, const std::string& connection_id) {
            auto held = manager->load();
            if (!held) return false;
            try {
                return held->lookups().get_session(id)->claimed_by(connection_id);
            } catch (const SessionNotFound&) {
                return false;
            }
        });
    }
    boost::asio::awaitable<void> start() override {
        const auto state = needs_();
        manager_->store(state.session_manager);
        if (state.session_manager) {
            state.project_sessions->store(std::make_shared<ProjectSessionsAnswer>(state.session_manager));
            start_session_reaper(state.session_manager);
        }
        executor_ = co_await boost::asio::this_coro::executor;
        started_ = true;
    }

    // A clustered daemon's agents going idle are told to every peer once the node links to them,
    // and the peers hear which sessions run here once a period.
    void begin_serving() override {
        if (!started_) return;
        const auto running = needs_.if_running();
        if (!running) return;
        const auto& state = *running;
        if (!state.session_manager || !state.cluster->keeps_replicated_state()) return;
        const std::weak_ptr<ClusterLink> cluster = state.cluster;
        loops_.spawn(executor_, relay_to_peers<wire::PeerMessageKind::PeerAgentIdle>(
                                    state.session_manager->broadcasts().agent_idle.subscribe(), cluster,
                                    [](const AgentIdleEvent& e) {
                                        return wire::peer_message::PeerAgentIdle{
                                            e.session_id, e.chat_id, e.session_name, e.working_dir, e.detail};
                                    }));
        loops_.spawn(executor_, announce_owned_sessions(state.session_manager, cluster));
    }

    void stop() override {
        loops_.stop_all();
        if (auto manager = manager_->load()) manager->end_tasks();
    }
    // The reaper holds the table until its tasks have ended.
    boost::asio::awaitable<void> wait_stopped() override {
        if (auto manager = manager_->load()) co_await manager->join_tasks(kTableTasksAtStop);
    }

private:
    NeedsOf<SessionNeeds> needs_;
    // Set at start; the table's question outlives this module object in tests.
    std::shared_ptr<std::atomic<std::shared_ptr<SessionManager>>> manager_ =
        std::make_shared<std::atomic<std::shared_ptr<SessionManager>>>();
    bool started_ = false;
    boost::asio::any_io_executor executor_;
    LoopSet loops_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_sessions_module(NeedsOf<SessionNeeds> needs) {
    return std::make_unique<SessionsModule>(needs);
}

}  // namespace velk::sessions
