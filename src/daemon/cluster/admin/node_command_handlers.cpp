#include "daemon/cluster/admin/node_command_handlers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "util/utf8.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;

namespace {

std::string working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "/tmp";
    std::string text = cwd.string();
    if (!is_valid_utf8(text)) return "/tmp";
    return text;
}

// How long a session started from a node command may run; VELKD_NODE_COMMAND_TIMEOUT_SECS
// overrides the default.
constexpr const char* kTimeLimitVar = "VELKD_NODE_COMMAND_TIMEOUT_SECS";
constexpr std::chrono::seconds kDefaultTimeLimit = std::chrono::hours(24);

std::chrono::seconds node_command_time_limit() {
    const char* v = std::getenv(kTimeLimitVar);
    if (!v || !*v) return kDefaultTimeLimit;
    std::string_view text(v);
    unsigned long secs = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec == std::errc() && ptr == text.data() + text.size() && secs > 0) return std::chrono::seconds(secs);
    log::warn(kAdminTarget, "ignoring invalid node command time limit", {{"value", text}});
    return kDefaultTimeLimit;
}

// Ends the session once its time is up, as a kill from a client would.
asio::awaitable<void> end_when_time_is_up(std::weak_ptr<const sessions::SessionLookups> weak_lookups,
                                          std::weak_ptr<sessions::SessionControl> weak_control,
                                          std::shared_ptr<sessions::SessionChannels> channels, Uuid session_id,
                                          std::string name, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
    auto lookups = weak_lookups.lock();
    auto control = weak_control.lock();
    if (!lookups || !control || !lookups->is_local_live_session(session_id)) co_return;
    log::info(kAdminTarget, "node command reached its time limit - ending its session",
              {{"session_id", session_id.to_string()}, {"command_name", name}, {"limit_secs", limit.count()}});
    try {
        co_await control->kill(session_id);
    } catch (const std::exception& e) {
        log::warn(kAdminTarget, "failed to end node command session",
                  {{"session_id", session_id.to_string()}, {"error", e}});
        co_return;
    }
    channels->session_killed_tx.send(session_id);
}

asio::awaitable<wire::Answer<wire::ClientMessageKind::RunNodeCommand>> run_locally(std::shared_ptr<AdminNeeds> state,
                                                                                   std::string node_id,
                                                                                   std::string name) {
    auto error = [&](std::string message) { return sm::NodeCommandError{node_id, name, std::move(message)}; };
    // Only a stored command runs: the request names it, never spells it out.
    auto config = state->config->get();
    const NodeCommand* entry = nullptr;
    for (const auto& c : config->commands)
        if (c.name == name) {
            entry = &c;
            break;
        }
    if (!entry) co_return error("command '" + name + "' not found on this node");
    if (!entry->enabled) co_return error("command is disabled");
    if (!state->session_control) co_return error("failed to spawn session: no session manager");
    wire::SessionInfo info;
    std::string failure;
    try {
        sessions::SpawnRequest spawn;
        spawn.working_dir = working_directory();
        spawn.name = entry->name;
        spawn.command = entry->name;
        // It starts where the daemon runs, as the daemon's own account.
        spawn.refusal = sessions::AgentRefusal{"the node command's agent was not started",
                                               "run the daemon from a folder of root's alone, where its node "
                                               "commands start"};
        info = co_await state->session_control->spawn_session(std::move(spawn));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return error("failed to spawn session: " + failure);
    // As a new session's reply does: the node that runs it.
    if (auto node = state->session_ownership->link()) info.node_id = node->node_id();
    log::info(kAdminTarget, "RunNodeCommand: session created",
              {{"node_id", node_id}, {"command_name", name}, {"session_id", info.id.to_string()}});
    state->tasks->spawn(co_await asio::this_coro::executor,
                        end_when_time_is_up(state->session_lookups, state->session_control, state->session_channels,
                                            info.id, name, node_command_time_limit()));
    co_return sm::NodeCommandStarted{node_id, name, std::move(info)};
}

}  // namespace

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeCommands>> update_node_commands(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeCommands req) {
    auto node = running_node(*state);
    auto ack = [](bool ok, std::string message) { return action_ack("update_node_commands", ok, std::move(message)); };
    if (req.node_id != rpc::own_node(*state->cluster, state->config.get())) {
        if (!node) co_return ack(false, "failed to update node commands: " + std::string(rpc::kRemoteWhileStandalone));
        co_return ack(false, "failed to update node commands: " + not_this_node(req.node_id));
    }
    auto error = co_await apply_commands_here(state, node, req.commands);
    if (!error.empty()) co_return ack(false, "failed to update node commands: failed to save config: " + error);
    co_return ack(true, "Node commands updated.");
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeDefaults>> update_node_defaults(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeDefaults req) {
    auto node = running_node(*state);
    auto ack = [](bool ok, std::string message) { return action_ack("update_node_defaults", ok, std::move(message)); };
    if (req.node_id != rpc::own_node(*state->cluster, state->config.get())) {
        if (!node) co_return ack(false, "failed to update node defaults: " + std::string(rpc::kRemoteWhileStandalone));
        co_return ack(false, "failed to update node defaults: " + not_this_node(req.node_id));
    }
    auto error = co_await apply_defaults_here(state, node, req.default_pty_shell, req.default_session_user);
    if (!error.empty()) co_return ack(false, "failed to update node defaults: failed to save config: " + error);
    co_return ack(true, "Node defaults updated.");
}

// The router sends a command for another node there; served here, it runs this node's own.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RunNodeCommand>> run_node_command(
    std::shared_ptr<AdminNeeds> state, wire::client_message::RunNodeCommand req) {
    co_return co_await run_locally(state, req.node_id, req.command_name);
}

}  // namespace velk::cluster::admin
