#include "daemon/sessions/table_control.hpp"

#include "daemon/sessions/session_lifecycle.hpp"
#include "daemon/sessions/session_spawner.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

asio::awaitable<wire::SessionInfo> TableControl::spawn_session(SpawnRequest request) {
    co_return co_await spawner_.spawn_session(std::move(request));
}

asio::awaitable<wire::SessionInfo> TableControl::spawn_team_session(SpawnRequest request, std::string token, bool tls) {
    co_return co_await spawner_.spawn_team_session(std::move(request), std::move(token), tls);
}

asio::awaitable<void> TableControl::kill(Uuid id) { co_await lifecycle_.kill(id); }

}  // namespace velk::sessions
