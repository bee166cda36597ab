#include "daemon/agents/models/models_module.hpp"

#include <mutex>

#include "daemon/agents/models/model_catalog.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agents::models {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// The catalog of this run, kept in the state's slot for the domain.
struct ModelsSlot {
    std::mutex mutex;
    std::shared_ptr<ModelCatalog> catalog;
};

std::shared_ptr<ModelCatalog> catalog_for(DaemonContext& state) {
    auto& slot = state.domains.get<ModelsSlot>();
    std::lock_guard lock(slot.mutex);
    if (!slot.catalog) slot.catalog = std::make_shared<ModelCatalog>(state.config->get()->models.value_or(ModelsSection{}));
    return slot.catalog;
}

asio::awaitable<rpc::Replies> list_agent_models(rpc::Request req) {
    const auto& request = req.as<cm::ListAgentModels>();
    auto catalog = catalog_for(*req.daemon);
    auto job = [catalog, provider = request.provider, refresh = request.refresh] {
        return catalog->list_models(provider, refresh);
    };
    CatalogList list = co_await run_blocking(std::move(job));
    sm::AgentModelList reply;
    reply.provider = request.provider;
    reply.models = std::move(list.models);
    reply.fetched_at = list.fetched_at;
    co_return rpc::Replies{wire::ServerMessage(std::move(reply))};
}

class ModelsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "models"; }

    void register_handlers(rpc::HandlerTable& table) override { table.add(K::ListAgentModels, list_agent_models); }

    asio::awaitable<void> start_domain(std::shared_ptr<DaemonContext> state) override {
        catalog_for(*state);
        co_return;
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_models_module() { return std::make_unique<ModelsModule>(); }

std::shared_ptr<ModelCatalog> daemon_model_catalog(DaemonContext& state) {
    auto& slot = state.domains.get<ModelsSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.catalog;
}

}  // namespace velk::agents::models
