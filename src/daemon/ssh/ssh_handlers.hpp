#pragma once
// The SSH requests served on this node. Each gives exactly one reply: its success variant or
// SshError, whose node_id is `node_text` ("standalone", or this node's id).

#include <memory>
#include <string>

#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class TaskScope;
}
namespace velk::db {
class Database;
}
namespace velk::sessions {
class SessionControl;
class SessionLookups;
struct SessionBroadcasts;
}  // namespace velk::sessions

namespace velk::ssh {

// What serving a request needs of the node; `database` null: the node has none.
struct SshNode {
    std::string node_text;
    std::shared_ptr<db::Database> database;
    std::string ssh_key;  // the cluster SSH key, empty when unset
};

// Where a connection's session starts, is found, and tells of its end; all none on a node
// without a session table.
struct SshSessions {
    std::shared_ptr<sessions::SessionControl> control;
    std::shared_ptr<const sessions::SessionLookups> lookups;
    std::shared_ptr<sessions::SessionBroadcasts> news;
};

// Plain blocking functions: they run the store on the calling thread.
wire::Answer<wire::ClientMessageKind::ListSshConnections> list_ssh_connections_request(const SshNode& node);
wire::Answer<wire::ClientMessageKind::ListSshCredentials> list_ssh_credentials_request(const SshNode& node);
wire::AnswerTo<wire::client_message::SaveSshConnection> save_ssh_connection_request(
    const SshNode& node, const wire::client_message::SaveSshConnection& req);
wire::AnswerTo<wire::client_message::SaveSshCredential> save_ssh_credential_request(
    const SshNode& node, const wire::client_message::SaveSshCredential& req);
// `removed_at`: the time the cluster gives the removal, for the mark the deletion keeps.
wire::AnswerTo<wire::client_message::DeleteSshConnection> delete_ssh_connection_request(
    const SshNode& node, const Uuid& id, std::optional<SystemTime> removed_at);
wire::AnswerTo<wire::client_message::DeleteSshCredential> delete_ssh_credential_request(
    const SshNode& node, const Uuid& id, std::optional<SystemTime> removed_at);

// Opens a saved connection as a terminal session running `ssh`: SshConnected with the new
// session's id, or SshError. Stored keys, passwords and passphrases reach ssh through files
// that live as long as the session's process (see ssh_secret_files.hpp), removed by a task of
// `tasks` (the module's).
boost::asio::awaitable<wire::AnswerTo<wire::client_message::ConnectSsh>> connect_ssh(SshNode node, SshSessions sessions,
                                                                                     std::shared_ptr<TaskScope> tasks,
                                                                                     Uuid id);

}  // namespace velk::ssh
