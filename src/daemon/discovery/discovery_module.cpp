/*
 * Plugs node discovery into the daemon as a module: it registers the handler for discovery
 * requests and announces this daemon over mDNS. The announcement is made in start, from the
 * configuration of that moment, and its advertiser is held until stop or the module's destruction
 * releases it.
 */
#include "daemon/discovery/discovery_module.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/discovery/discovery_handler.hpp"
#include "daemon/discovery/mdns_announcement.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::discovery {

namespace {

class DiscoveryModule final : public DaemonModule {
public:
    explicit DiscoveryModule(NeedsOf<DiscoveryNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "discovery"; }

    void register_handlers(rpc::HandlerTable& table) override {
        auto handlers = table.of(needs_);
        handlers.add<wire::ClientMessage::Kind::DiscoverNodes>(handle_discover_nodes);
    }

    // The announcement is made once per start: a later change of port or node id shows after
    // a restart.
    boost::asio::awaitable<void> start() override {
        auto config = needs_().config->get();
        std::optional<std::string> node_id;
        // The node id is optional: without a cluster section, or with one that has no id yet, the
        // announcement is made with none.
        if (config->cluster && config->cluster->node_id) node_id = config->cluster->node_id->to_string();
        advertiser_ = announce_daemon(config->bind, config->port, node_id);
        co_return;
    }

    // Harmless before start or when called twice, since resetting an empty pointer does nothing.
    void stop() override { advertiser_.reset(); }

private:
    NeedsOf<DiscoveryNeeds> needs_;
    std::unique_ptr<MdnsAdvertiser> advertiser_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_discovery_module(NeedsOf<DiscoveryNeeds> needs) {
    return std::make_unique<DiscoveryModule>(needs);
}

}  // namespace velk::discovery
