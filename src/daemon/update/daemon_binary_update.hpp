#pragma once
// Replacing this node's executable with bytes another node sent (the peer message
// update_daemon), for the cluster node's peer handling and the cluster administration.
#include "util/awaitable.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velk {
class StopRequests;
}

namespace velk::update {

// Puts `binary` in place of the running executable, keeping the previous one as "<exe>.old".
// Returns the text for the requester; throws velk::Error with the reason otherwise.
std::string apply_daemon_update(const std::string& platform, std::string_view binary);

// Applies the update, hands (ok, message) to `answer` (the update_daemon_ack), and after a
// success restarts this node onto the new executable two seconds later.
boost::asio::awaitable<void> daemon_update_task(std::shared_ptr<StopRequests> stop, std::string platform,
                                                std::string binary,
                                                std::function<boost::asio::awaitable<void>(bool, std::string)> answer);

// This node's own update, asked through the cluster administration: two seconds after the
// request was answered the executable is replaced; a success restarts onto it at once, a failure
// is logged and the daemon runs on.
boost::asio::awaitable<void> apply_local_daemon_update(std::shared_ptr<StopRequests> stop, std::string platform,
                                                       std::string binary);

}  // namespace velk::update
