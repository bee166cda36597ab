/*
 * Answers model-list requests from a single catalog that all of them share through the slot.
 * Starting the module creates the catalog, and a request would create it in the same way if it
 * came first. The blocking lookup is handed to run_blocking, and the coroutine builds the reply
 * from its result.
 */
#include "daemon/agents/models/models_module.hpp"

#include "daemon/agents/models/model_catalog.hpp"
#include "daemon/agents/models/models_slot.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agents::models {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// The settings are read only when the catalog is made, so a later configuration change does not
// reach an existing one. A configuration without a models section gives the defaults.
std::shared_ptr<ModelCatalog> catalog_for(const ModelsNeeds& daemon) {
    return daemon.slot->get_or_make(
        [&] { return std::make_shared<ModelCatalog>(daemon.config->get()->models.value_or(ModelsSection{})); });
}

asio::awaitable<wire::Answer<K::ListAgentModels>> list_agent_models(ModelsNeeds daemon, rpc::Request req) {
    const auto& request = req.as<cm::ListAgentModels>();
    auto catalog = catalog_for(daemon);
    // The job owns a share of the catalog and copies of the request's fields, so it depends on
    // nothing in this coroutine's frame.
    auto job = [catalog, provider = request.provider, refresh = request.refresh] {
        return catalog->list_models(provider, refresh);
    };
    CatalogList list = co_await run_blocking(std::move(job));
    sm::AgentModelList reply;
    reply.provider = request.provider;
    reply.models = std::move(list.models);
    reply.fetched_at = list.fetched_at;
    co_return reply;
}

class ModelsModule final : public DaemonModule {
public:
    explicit ModelsModule(NeedsOf<ModelsNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "models"; }

    void register_handlers(rpc::HandlerTable& table) override {
        auto handlers = table.of(needs_);
        handlers.add<K::ListAgentModels>(list_agent_models);
    }

    asio::awaitable<void> start() override {
        // Called only to fill the slot; making the catalog sends no probes yet.
        catalog_for(needs_());
        co_return;
    }

private:
    NeedsOf<ModelsNeeds> needs_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_models_module(NeedsOf<ModelsNeeds> needs) {
    return std::make_unique<ModelsModule>(needs);
}

}  // namespace velk::agents::models
