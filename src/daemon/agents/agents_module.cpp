#include "daemon/agents/agents_module.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::agents {

namespace {

class AgentsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "agents"; }
    void register_handlers(rpc::HandlerTable&) override {}
    boost::asio::awaitable<void> start(std::shared_ptr<DaemonState>) override { co_return; }
};

}  // namespace

std::unique_ptr<DaemonModule> make_agents_module() { return std::make_unique<AgentsModule>(); }

}  // namespace velk::agents
