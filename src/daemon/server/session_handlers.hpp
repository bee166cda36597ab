#pragma once
// Session requests the dispatcher serves on this node.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

// Adopts a running process as a session: [SessionCreated] (audited as session_adopted), or
// [Error] with the manager's message ("no process with PID <pid> found", …).
boost::asio::awaitable<std::vector<wire::ServerMessage>> adopt_session(std::shared_ptr<DaemonState> state,
                                                                       const wire::client_message::AdoptSession& request);

}  // namespace velk::server
