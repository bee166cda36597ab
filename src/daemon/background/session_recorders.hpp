#pragma once
// Keep the session records in step with what the agent-idle monitors saw: the terminal title
// and whether the agent is working, published to clients and the cluster when they change.

#include <memory>
#include <string>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {
class SessionRecordEdits;
struct SessionBroadcasts;
}  // namespace velk::sessions

namespace velk::background {

// Both throw the lookup's error for a session not held here; an unchanged value does nothing.
boost::asio::awaitable<void> set_terminal_title(std::shared_ptr<sessions::SessionRecordEdits> records, Uuid id,
                                                std::string title);
boost::asio::awaitable<void> set_agent_working(std::shared_ptr<sessions::SessionRecordEdits> records, Uuid id,
                                               bool working);

// Run until the sessions' channels close (or they are cancelled).
boost::asio::awaitable<void> terminal_title_recorder(std::shared_ptr<sessions::SessionBroadcasts> news,
                                                     std::shared_ptr<sessions::SessionRecordEdits> records);
boost::asio::awaitable<void> agent_working_state_recorder(std::shared_ptr<sessions::SessionBroadcasts> news,
                                                          std::shared_ptr<sessions::SessionRecordEdits> records);

}  // namespace velk::background
