#include "daemon/discovery/discovery_module.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/discovery/discovery_handler.hpp"
#include "daemon/discovery/mdns_announcement.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::discovery {

namespace {

// The sweeps of one discovery hold up to a few hundred sockets per source at once.
constexpr rlim_t kWantedOpenFiles = 8192;

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kWantedOpenFiles) return;
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kWantedOpenFiles : std::min(lim.rlim_max, kWantedOpenFiles);
    if (want.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &want) != 0)
        log::warn("velk_daemon::discovery", "could not raise the open-file limit", {{"error", std::strerror(errno)}});
}

class DiscoveryModule final : public DaemonModule {
public:
    std::string_view name() const override { return "discovery"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add(wire::ClientMessage::Kind::DiscoverNodes, [](rpc::Request req) { return handle_discover_nodes(std::move(req)); });
    }

    // The announcement is made once per start: a later change of port or node id shows after
    // a restart.
    boost::asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        raise_open_file_limit();
        auto config = state->config->get();
        std::optional<std::string> node_id;
        if (config->cluster && config->cluster->node_id) node_id = config->cluster->node_id->to_string();
        advertiser_ = announce_daemon(config->port, node_id);
        co_return;
    }

    void stop() override { advertiser_.reset(); }

private:
    std::unique_ptr<MdnsAdvertiser> advertiser_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_discovery_module() { return std::make_unique<DiscoveryModule>(); }

}  // namespace velk::discovery
