/*
 * Opens a new connection's event sources from the registered factories, and holds the non-template
 * helpers that send a ready-made message or log a lag.
 */
#include "daemon/rpc/client_pushes.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/connection_context.hpp"

namespace velk::rpc {

std::vector<std::unique_ptr<EventSource>> ClientPushes::subscribe() const {
    std::vector<std::unique_ptr<EventSource>> out;
    out.reserve(sources_.size());
    // Made per call, so the sources of one connection share a wake-up channel and epoch, and two
    // connections never do.
    auto wake = std::make_shared<detail::SourceWake>();
    for (const auto& make : sources_) out.push_back(make(wake));
    return out;
}

rpc::SendStatus send_ready_made(PushConnection& conn, const std::shared_ptr<const wire::ServerMessage>& message) {
    if (message->kind() == wire::ServerMessage::Kind::Output) return conn.send(*message);
    // The message's own pointer is the key.
    return conn.send_shared(message, [&] { return *message; });
}

namespace detail {

void warn_lagged(const std::string& peer, std::string_view lag_message, std::uint64_t skipped) {
    log::warn(log_target::server_ws, lag_message, {{"peer", peer}, {"skipped", skipped}});
}

}  // namespace detail

}  // namespace velk::rpc
