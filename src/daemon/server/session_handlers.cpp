#include "daemon/server/session_handlers.hpp"

#include "daemon/audit.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/log.hpp"
#include "daemon/server/message_codec.hpp"
#include "daemon/session/session_manager.hpp"
#include "util/error.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {
constexpr std::string_view kTarget = "velkd::server::session_handlers";
}

asio::awaitable<std::vector<wire::ServerMessage>> adopt_session(std::shared_ptr<DaemonState> state,
                                                                const wire::client_message::AdoptSession& request) {
    log::info(kTarget, "adopt_session: received request",
              {{"pid", request.pid}, {"name", request.name.value_or("")}});
    if (!state->session_manager) co_return std::vector<wire::ServerMessage>{error_message("AdoptSession is not available on this daemon")};
    std::optional<std::string> failure;
    wire::SessionInfo info;
    try {
        info = co_await state->session_manager->adopt_process(request.pid, request.name, request.working_dir);
    } catch (const Error& e) {
        failure = e.message();
    }
    if (failure) co_return std::vector<wire::ServerMessage>{error_message(std::move(*failure))};
    log::info(kTarget, "adopt_session: session adopted successfully",
              {{"session_id", info.id.to_string()}, {"pid", request.pid}});
    if (state->audit_log) audit_session_adopted(*state->audit_log, request.pid);
    co_return std::vector<wire::ServerMessage>{wire::ServerMessage(sm::SessionCreated{std::move(info)})};
}

}  // namespace velk::server
