#include "daemon/sessions/output_lag.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "wire/messages.hpp"

namespace velk::sessions {

wire::ServerMessage output_lagged_notice(const Uuid& session_id, std::uint64_t skipped) {
    wire::ClientNotice n;
    n.level = wire::NoticeLevel::Warning;
    n.code = wire::NoticeCode::OutputLagged;
    n.message = "This client is falling behind on live session output.";
    n.detail = "Velk skipped " + std::to_string(skipped) + " buffered output chunk" + (skipped == 1 ? "" : "s") +
               " while catching up.";
    n.session_id = session_id;
    return wire::server_message::ClientNotice{std::move(n)};
}

void log_output_lag(const Uuid& session_id, const RepeatedWarning::Burst& burst) {
    log::warn(log_target::server_session_handlers, "broadcast channel lagged; skipped messages - will replay from ring",
              {{"session_id", session_id.to_string()}, {"skipped", burst.amount}, {"lags", burst.times}});
}

}  // namespace velk::sessions
