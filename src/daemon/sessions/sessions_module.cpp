#include "daemon/sessions/sessions_module.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/sessions/reaper.hpp"
#include "daemon/sessions/session_requests.hpp"

namespace velk::session {

namespace {

class SessionsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "sessions"; }
    void register_handlers(rpc::HandlerTable& table) override { register_session_requests(table); }
    boost::asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        if (state->session_manager) start_session_reaper(state->session_manager);
        co_return;
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_sessions_module() { return std::make_unique<SessionsModule>(); }

}  // namespace velk::session
