// Opening a saved connection: a terminal session of the session manager that runs `ssh`.
#include <sodium.h>

#include "daemon/core/log_targets.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/ssh/ssh_args.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_handlers.hpp"
#include "daemon/config/config_env.hpp"
#include "daemon/config/text_file.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"
#include "util/utf8.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace am = wire::ssh_auth_method;
namespace sm = wire::server_message;

namespace {

constexpr std::string_view kStoredKeyRefused =
    "stored-key SSH auth is only supported on Unix nodes; use key-file or agent auth on this node";
constexpr std::string_view kStoredSecretRefused =
    "stored-password/passphrase SSH auth is only supported on Unix nodes; use key-file or agent auth on this node";

void wipe(std::optional<std::string>& s) {
    if (s) ::sodium_memzero(s->data(), s->size());
    s.reset();
}

// What the load step gives: the connection, or the reply that ends the request.
struct Loaded {
    std::optional<wire::SshConnection> connection;
    bool has_stored_secret = false;
    std::optional<std::string> failure;
};

std::string working_dir() {
    auto home = process_env("HOME");
    if (home && is_valid_utf8(*home)) return *home;
    return ".";
}

}  // namespace

asio::awaitable<wire::ServerMessage> connect_ssh(SshNode node, std::shared_ptr<session::SessionManager> manager, Uuid id) {
    auto error = [&](std::string message) -> wire::ServerMessage { return sm::SshError{node.node_text, std::move(message)}; };
    if (!node.database) co_return error("no database on this node");

    auto load = [db = node.database, key = node.ssh_key, id]() -> Loaded {
        Loaded out;
        try {
            auto resolved = db_load_ssh_connection_secrets(*db, id, key);
            if (!resolved) {
                out.failure = "connection not found";
                return out;
            }
            // Only whether a secret is stored matters from here on: ssh never receives one.
            out.has_stored_secret = resolved->password.has_value() || resolved->passphrase.has_value();
            wipe(resolved->password);
            wipe(resolved->passphrase);
            wipe(resolved->private_key);
            out.connection = std::move(resolved->connection);
        } catch (const std::exception& e) {
            out.failure = "failed to load connection: " + outer_message(e);
        }
        return out;
    };
    Loaded loaded = co_await run_blocking(std::move(load));
    if (loaded.failure) co_return error(std::move(*loaded.failure));
    const wire::SshConnection& connection = *loaded.connection;

    const auto method = connection.auth.kind();
    if (method == wire::SshAuthMethodKind::KeyStored || method == wire::SshAuthMethodKind::SavedKey)
        co_return error(std::string(kStoredKeyRefused));
    std::vector<std::string> args;
    try {
        args = build_ssh_args(connection);
    } catch (const std::exception& e) {
        co_return error(outer_message(e));
    }
    if (loaded.has_stored_secret) co_return error(std::string(kStoredSecretRefused));
    if (!manager) co_return error("failed to launch ssh session: no session manager on this node");

    session::SpawnRequest request;
    request.command = "ssh";
    request.arguments = args;
    request.name = connection.name;
    request.working_dir = working_dir();
    request.extra_env = session::EnvMap{};
    wire::SessionInfo info;
    std::string launch_failure;
    try {
        info = co_await manager->spawn_session(std::move(request));
    } catch (const std::exception& e) {
        launch_failure = outer_message(e);
    }
    if (!launch_failure.empty() || info.id.is_nil())
        co_return error("failed to launch ssh session: " + (launch_failure.empty() ? "no session" : launch_failure));

    wire::TerminalKind kind(wire::terminal_kind::Shell{"ssh", args});
    try {
        auto live = manager->get_session(info.id);
        std::lock_guard lock(live->mutex);
        live->info.kind = kind;
    } catch (const std::exception&) {
        // Gone already: the reply still names it.
    }
    auto persist = [db = node.database, session_id = info.id, kind_json = wire::to_json_text(kind)] {
        try {
            db::db_update_session_kind(*db, session_id, kind_json);
        } catch (const std::exception& e) {
            log::warn(log_target::ssh, "failed to persist ssh session kind",
                      {{"session_id", session_id.to_string()}, {"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(persist));
    co_return sm::SshConnected{node.node_text, id, info.id};
}

}  // namespace velk::ssh
