// Opening a saved connection: a terminal session of the session manager that runs `ssh`.
#include <sodium.h>

#include "daemon/config/config_env.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/text_file.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/ssh/ssh_args.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_handlers.hpp"
#include "daemon/ssh/ssh_secret_files.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/json_text.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace am = wire::ssh_auth_method;
namespace sm = wire::server_message;

namespace {

// What the load step gives: the connection with its secrets on disk, or the reply that ends the
// request.
struct Loaded {
    std::optional<wire::SshConnection> connection;
    std::shared_ptr<SshSecretFiles> secrets;
    std::optional<std::string> failure;
};

std::string working_dir() {
    auto home = process_env("HOME");
    if (home && is_valid_utf8(*home)) return *home;
    return ".";
}

bool uses_stored_key(const wire::SshConnection& connection) {
    const auto method = connection.auth.kind();
    return method == wire::SshAuthMethodKind::KeyStored || method == wire::SshAuthMethodKind::SavedKey;
}

bool session_ended(const sessions::SessionLookups& lookups, const Uuid& id) {
    try {
        return lookups.get_session(id)->view().exited;
    } catch (const std::exception&) {
        return true;
    }
}

// The session's secret files live until its process ends (or the session is removed).
asio::awaitable<void> remove_when_ended(std::weak_ptr<const sessions::SessionLookups> weak, Uuid id,
                                        BroadcastReceiver<sessions::SessionCompletion> ends,
                                        std::shared_ptr<SshSecretFiles> secrets) {
    for (;;) {
        auto r = co_await ends.recv();
        if (r.status == RecvStatus::closed) break;
        if (r.status == RecvStatus::lagged) {
            auto lookups = weak.lock();
            if (!lookups || session_ended(*lookups, id)) break;
            continue;
        }
        if (r.status == RecvStatus::ok && r.value->session_id == id) break;
    }
    auto remove = [&secrets] { secrets.reset(); };
    co_await run_blocking(remove);
}

}  // namespace

asio::awaitable<wire::AnswerTo<wire::client_message::ConnectSsh>> connect_ssh(SshNode node, SshSessions sessions,
                                                                              std::shared_ptr<TaskScope> tasks,
                                                                              Uuid id) {
    auto error = [&](std::string message) { return sm::SshError{node.node_text, std::move(message)}; };
    if (!node.database) co_return error("no database on this node");
    if (!sessions.control || !sessions.lookups || !sessions.news)
        co_return error("failed to launch ssh session: no session manager on this node");

    auto load = [db = node.database, key = node.ssh_key, id]() -> Loaded {
        Loaded out;
        try {
            auto resolved = db_load_ssh_connection_secrets(*db, id, key);
            if (!resolved) {
                out.failure = "connection not found";
                return out;
            }
            SshSecretFiles::Secrets secrets{std::move(resolved->private_key), std::move(resolved->password),
                                            std::move(resolved->passphrase)};
            // A key is only used by the methods that name a stored one.
            if (!uses_stored_key(resolved->connection) && secrets.private_key) {
                ::sodium_memzero(secrets.private_key->data(), secrets.private_key->size());
                secrets.private_key.reset();
            }
            out.connection = std::move(resolved->connection);
            if (secrets.private_key || secrets.password || secrets.passphrase) {
                try {
                    out.secrets = SshSecretFiles::create(ssh_secrets_root(ensure_data_dir()), secrets);
                } catch (const std::exception& e) {
                    out.failure = "failed to launch ssh session: " + outer_message(e);
                }
            }
        } catch (const std::exception& e) {
            out.failure = "failed to load connection: " + outer_message(e);
        }
        return out;
    };
    Loaded loaded = co_await run_blocking(std::move(load));
    if (loaded.failure) co_return error(std::move(*loaded.failure));
    const wire::SshConnection& connection = *loaded.connection;

    std::vector<std::string> args;
    try {
        args = build_ssh_args(connection, loaded.secrets ? loaded.secrets->key_file() : std::nullopt);
    } catch (const std::exception& e) {
        co_return error(outer_message(e));
    }

    sessions::SpawnRequest request;
    request.session_id = Uuid::new_v4();
    request.command = "ssh";
    request.arguments = args;
    request.kind = wire::TerminalKind(wire::terminal_kind::Shell{"ssh", args});
    request.name = connection.name;
    request.working_dir = working_dir();
    request.extra_env = loaded.secrets ? loaded.secrets->askpass_env() : pty::EnvMap{};
    // Subscribed before the start, so an ssh that ends at once still takes its secrets along.
    auto ends = sessions.news->completion.subscribe();
    wire::SessionInfo info;
    std::string launch_failure;
    try {
        info = co_await sessions.control->spawn_session(std::move(request));
    } catch (const std::exception& e) {
        launch_failure = outer_message(e);
    }
    if (!launch_failure.empty() || info.id.is_nil())
        co_return error("failed to launch ssh session: " + (launch_failure.empty() ? "no session" : launch_failure));
    if (loaded.secrets)
        tasks->spawn(sessions.control->executor(),
                     remove_when_ended(sessions.lookups, info.id, std::move(ends), std::move(loaded.secrets)));
    co_return sm::SshConnected{node.node_text, id, info.id};
}

}  // namespace velk::ssh
