// The daemon's log targets; filters name them ("velk_daemon::server=debug").
#pragma once
#include <string_view>

namespace velk::log_target {

// What an operator follows of the clients and sessions: sign-ins, sessions started and ended.
inline constexpr std::string_view activity = "velk_daemon::activity";
// A directive for "velk_daemon::agent" matches this target and the agents::skills one, since a
// prefix may end inside a word.
inline constexpr std::string_view agent_docs = "velk_daemon::agent_docs";
inline constexpr std::string_view agents_skills = "velk_daemon::agents::skills";
inline constexpr std::string_view audit = "velk_daemon::audit";
inline constexpr std::string_view auth = "velk_daemon::auth";
inline constexpr std::string_view chats = "velk_daemon::chats";
// The cluster's targets all start with this one.
inline constexpr std::string_view cluster = "velk_daemon::cluster";
// Longer than the cluster target, so its own directive wins: with
// "velk_daemon::cluster=debug,velk_daemon::cluster::bridge=warn" the bridge stays at warn.
inline constexpr std::string_view cluster_bridge = "velk_daemon::cluster::bridge";
inline constexpr std::string_view cluster_node = "velk_daemon::cluster::node";
inline constexpr std::string_view cluster_relay = "velk_daemon::cluster::relay";
inline constexpr std::string_view cluster_transport = "velk_daemon::cluster::transport";
// A prefix of every other target here, so "velk_daemon=debug" reaches each one that has no longer
// directive. Fatal errors are logged under it, and the spdlog bridge uses the same text as its
// logger name.
inline constexpr std::string_view daemon = "velk_daemon";
inline constexpr std::string_view instance_lock = "velk_daemon::instance_lock";
// What an operator looks for in the log: where the daemon listens, a reload asked for, its stop.
inline constexpr std::string_view lifecycle = "velk_daemon::lifecycle";
// Under the default filter the "log file opened" line, an info, is held back, while the warning
// about a file that could not be opened passes.
inline constexpr std::string_view logging = "velk_daemon::logging";
inline constexpr std::string_view mdns = "velk_daemon::mdns";
// There is no constant for the shared "velk_daemon::metrics" prefix, but a filter can still name
// it: a directive's target may be any text.
inline constexpr std::string_view metrics_host_metrics = "velk_daemon::metrics::host_metrics";
inline constexpr std::string_view metrics_node_metrics_history = "velk_daemon::metrics::node_metrics_history";
inline constexpr std::string_view migration = "velk_daemon::migration";
inline constexpr std::string_view notes = "velk_daemon::notes";
inline constexpr std::string_view notes_sync = "velk_daemon::notes::sync";
inline constexpr std::string_view notifications_agent_idle = "velk_daemon::notifications::agent_idle";
inline constexpr std::string_view projects = "velk_daemon::projects";
inline constexpr std::string_view runas_helper = "velk_daemon::runas_helper";
// Also covers the server:: targets below, the ones for tasks and notifications included.
inline constexpr std::string_view server = "velk_daemon::server";
inline constexpr std::string_view server_forwarding = "velk_daemon::server::forwarding";
inline constexpr std::string_view server_notifications = "velk_daemon::server::notifications";
inline constexpr std::string_view server_session_handlers = "velk_daemon::server::session_handlers";
inline constexpr std::string_view server_system_handlers = "velk_daemon::server::system_handlers";
inline constexpr std::string_view server_tasks = "velk_daemon::server::tasks";
inline constexpr std::string_view server_ws = "velk_daemon::server::ws";
inline constexpr std::string_view service = "velk_daemon::service";
// Matches session_manager as well as the session:: targets; give session_manager a directive of
// its own to set it apart.
inline constexpr std::string_view session = "velk_daemon::session";
inline constexpr std::string_view session_agent_auth = "velk_daemon::session::agent_auth";
inline constexpr std::string_view session_agent_login = "velk_daemon::session::agent_login";
inline constexpr std::string_view session_manager = "velk_daemon::session_manager";
inline constexpr std::string_view session_sdk_backend = "velk_daemon::session::sdk_backend";
inline constexpr std::string_view ssh = "velk_daemon::ssh";
// The default filter does not name this target, so it passes warnings and errors only; lifecycle
// is the one raised to info.
inline constexpr std::string_view startup = "velk_daemon::startup";
// Does not reach "velk_daemon::server::tasks": matching begins at the start of the target.
inline constexpr std::string_view tasks = "velk_daemon::tasks";
inline constexpr std::string_view tasks_move = "velk_daemon::tasks::move";
inline constexpr std::string_view teams = "velk_daemon::teams";
inline constexpr std::string_view tunnel = "velk_daemon::tunnel";
inline constexpr std::string_view update = "velk_daemon::update";

}  // namespace velk::log_target
