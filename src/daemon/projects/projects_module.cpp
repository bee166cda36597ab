#include "daemon/projects/projects_module.hpp"

#include <algorithm>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/host/file_io.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_file_subscriptions.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_replication.hpp"
#include "daemon/projects/project_requests.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

// What the handlers share with the module; the handler table may outlive the module object.
struct ProjectsDomain {
    std::shared_ptr<ProjectRegistry> registry = std::make_shared<ProjectRegistry>();
    std::shared_ptr<ProjectService> service;  // set at start
    // This node's clients' watches of projects other nodes own.
    std::shared_ptr<ProjectFileSubscribers> file_subscribers = std::make_shared<ProjectFileSubscribers>();
};

asio::awaitable<wire::Answer<K::ListProjects>> list(std::shared_ptr<ProjectService> service) {
    co_return service->list_projects();
}

asio::awaitable<rpc::Owner> project_owner(std::shared_ptr<ProjectRegistry> registry, Uuid id) {
    rpc::Owner owner;
    auto location = registry->locate(id);
    if (!location)
        owner.kind = rpc::Owner::Kind::none;
    else if (location->node_id)
        owner = rpc::Owner{rpc::Owner::Kind::node, *location->node_id};
    co_return owner;
}

asio::awaitable<rpc::PushOutcome> push_project_change(Lasting<rpc::PushConnection> conn, RecvResult<ProjectChange> r) {
    namespace sm = wire::server_message;
    if (auto o = rpc::lagged_or_closed(*conn, r, "project_change broadcast lagged; some project events were lost"))
        co_return *o;
    const auto& change = *r.value;
    if (!change.project) co_return rpc::pushed(conn->send(sm::ProjectDeleted{change.project_id}));
    co_return rpc::pushed(
        conn->send_shared(change.project, [&] { return wire::ServerMessage(sm::ProjectUpdated{*change.project}); }));
}

class ProjectsModule final : public DaemonModule {
public:
    explicit ProjectsModule(NeedsOf<ProjectNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "projects"; }

    void register_peer_servers(PeerServers& servers) override {
        register_project_file_servers(servers, needs_, domain_->file_subscribers);
    }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        pushes.add<ProjectChange>(needs_().events->changed, push_project_change);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        auto d = domain_;
        auto handlers = table.of(needs_);
        handlers.add<K::ListProjects>(
            [d](rpc::Request r) { return d->service ? list(d->service) : rpc::refuse<K::ListProjects>(); });
        handlers.add<K::CreateProject>([d](rpc::Request r) {
            return d->service ? d->service->create_project(r.as<cm::CreateProject>()) : rpc::refuse<K::CreateProject>();
        });
        handlers.add<K::UpdateProject>([d](rpc::Request r) {
            return d->service ? d->service->update_project(r.as<cm::UpdateProject>()) : rpc::refuse<K::UpdateProject>();
        });
        handlers.add<K::DeleteProject>([d](rpc::Request r) {
            return d->service ? d->service->delete_project(r.as<cm::DeleteProject>().project_id)
                              : rpc::refuse<K::DeleteProject>();
        });
        register_project_file_handlers(table, d->registry, needs_);
        register_project_watch_handlers(table, d->registry, d->file_subscribers, needs_);
        // Requests about a project go to the node the registry records for it.
        table.set_owner_lookup(wire::RequestTarget::project,
                               [d](wire::ClientMessage, Uuid project) { return project_owner(d->registry, project); });
    }

    void register_replication(ReplicatedRecords& records) override {
        register_project_replication(
            records, [d = domain_] { return d->service; }, needs_);
    }

    asio::awaitable<void> start() override {
        auto state = needs_();
        auto own_node = [cluster = state.cluster, config = state.config] {
            return rpc::own_node(*cluster, config.get());
        };
        // The members config.toml remembers, offline ones too.
        auto remembered = [config = state.config](const Uuid& node) {
            const auto now = config ? config->get() : nullptr;
            if (!now || !now->cluster) return false;
            const auto& entries = now->cluster->peer_nodes;
            return std::any_of(entries.begin(), entries.end(), [&](const PeerEntry& e) { return e.node_id == node; });
        };
        domain_->service =
            std::make_shared<ProjectService>(domain_->registry, state.database, state.sessions->load(), state.cluster,
                                             *state.project_roots, std::move(own_node), std::move(remembered));
        state.service->set(domain_->service);
        try {
            co_await domain_->service->restore();
        } catch (const std::exception& e) {
            log::warn("velk_daemon::projects", "failed to restore projects", {{"error", e.what()}});
        }
        co_return;
    }

private:
    NeedsOf<ProjectNeeds> needs_;
    std::shared_ptr<ProjectsDomain> domain_ = std::make_shared<ProjectsDomain>();
};

}  // namespace

std::unique_ptr<DaemonModule> make_projects_module(NeedsOf<ProjectNeeds> needs) {
    return std::make_unique<ProjectsModule>(needs);
}

}  // namespace velk::projects
