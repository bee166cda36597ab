#pragma once
// The session table's SessionControl: its spawner starts sessions, its process life ends them.
#include "daemon/sessions/session_control.hpp"

namespace velk::sessions {

class SessionLifecycle;
class SessionSpawner;

class TableControl final : public SessionControl {
public:
    TableControl(SessionSpawner& spawner, SessionLifecycle& lifecycle, boost::asio::any_io_executor executor)
        : spawner_(spawner), lifecycle_(lifecycle), executor_(std::move(executor)) {}
    TableControl(const TableControl&) = delete;
    TableControl& operator=(const TableControl&) = delete;

    boost::asio::awaitable<wire::SessionInfo> spawn_session(SpawnRequest request) override;
    boost::asio::awaitable<wire::SessionInfo> spawn_team_session(SpawnRequest request, std::string token,
                                                                 bool tls) override;
    boost::asio::awaitable<void> kill(Uuid id) override;
    boost::asio::any_io_executor executor() const override { return executor_; }

private:
    SessionSpawner& spawner_;
    SessionLifecycle& lifecycle_;
    boost::asio::any_io_executor executor_;
};

}  // namespace velk::sessions
