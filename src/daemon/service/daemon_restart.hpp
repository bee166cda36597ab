#pragma once
// A client's request to restart a node's daemon. On this node the restart is the run's own stop
// with the restart flag set: the entry point then restarts through the service manager that
// started the daemon, or starts a new copy in a console.

#include <memory>
#include <string>
#include <string_view>

#include "daemon/service/service_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::service {

// Answers with one DaemonRestartAck; a restart of this node starts half a second after it, so
// the answer reaches the client first.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayDaemonRestart>> relay_daemon_restart(
    ServiceNeeds daemon, std::string target_node_id);

// Sets the restart flag and stops the run, half a second from now: after any answer that must
// reach its asker first; `line` is logged to `target` then.
boost::asio::awaitable<void> restart_after_answer(std::shared_ptr<StopRequests> stop, std::string_view target,
                                                  std::string_view line);

// The one way this daemon restarts itself (peers, relays, an applied update): the run drains and
// ends with the restart flag set, and the entry point then restarts through the service manager
// that started it, or starts the executable anew in a console. Returns at once; any thread.
void schedule_daemon_restart(StopRequests& stop);

}  // namespace velk::service
