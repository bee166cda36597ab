#include "daemon/ssh/ssh_handlers.hpp"

#include "daemon/config/collection_steps.hpp"
#include "daemon/db/database.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::ssh {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr std::string_view kNoDatabase = "no database on this node";

sm::SshError ssh_error(const SshNode& node, std::string message) {
    return sm::SshError{node.node_text, std::move(message)};
}

// The outermost message only, as clients see store failures.
bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Records inside replies name the serving node, or none outside a cluster.
std::optional<Uuid> record_node(const SshNode& node) { return Uuid::try_parse(node.node_text); }

template <K Kind, typename Fn>
wire::Answer<Kind> serve(const SshNode& node, std::string_view failure_prefix, Fn&& fn) {
    if (!node.database) return ssh_error(node, std::string(kNoDatabase));
    try {
        return fn(*node.database);
    } catch (const std::exception& e) {
        return ssh_error(node, std::string(failure_prefix) + outer_message(e));
    }
}

}  // namespace

wire::Answer<K::ListSshConnections> list_ssh_connections_request(const SshNode& node) {
    return serve<K::ListSshConnections>(node, "failed to list connections: ", [&](db::Database& db) {
        auto list = db_list_ssh_connections(db);
        for (auto& c : list) c.node_id = record_node(node);
        return sm::SshConnections{node.node_text, std::move(list)};
    });
}

wire::Answer<K::ListSshCredentials> list_ssh_credentials_request(const SshNode& node) {
    return serve<K::ListSshCredentials>(node, "failed to list credentials: ", [&](db::Database& db) {
        return sm::SshCredentials{node.node_text,
                                  credentials_with_node_id(db_list_ssh_credentials(db), node.node_text)};
    });
}

wire::Answer<K::SaveSshConnection> save_ssh_connection_request(const SshNode& node, const cm::SaveSshConnection& req) {
    if (!node.database) return ssh_error(node, std::string(kNoDatabase));
    const auto& c = req.connection;
    if (blank(c.name) || blank(c.host) || blank(c.username))
        return ssh_error(node, "name, host, and username are required");
    return serve<K::SaveSshConnection>(node, "failed to save connection: ", [&](db::Database& db) {
        db_save_ssh_connection(db, c, node.ssh_key, req.password, req.private_key, req.passphrase);
        auto echoed = c;
        echoed.node_id = record_node(node);
        return sm::SshConnectionSaved{node.node_text, std::move(echoed)};
    });
}

wire::Answer<K::SaveSshCredential> save_ssh_credential_request(const SshNode& node, const cm::SaveSshCredential& req) {
    if (!node.database) return ssh_error(node, std::string(kNoDatabase));
    if (blank(req.credential.name)) return ssh_error(node, "a credential name is required");
    return serve<K::SaveSshCredential>(node, "failed to save credential: ", [&](db::Database& db) {
        db_save_ssh_credential(db, req.credential, node.ssh_key, req.secret, req.passphrase);
        auto echoed = req.credential;
        echoed.node_id = record_node(node);
        return sm::SshCredentialSaved{node.node_text, std::move(echoed)};
    });
}

wire::Answer<K::DeleteSshConnection> delete_ssh_connection_request(const SshNode& node, const Uuid& id,
                                                                   std::optional<SystemTime> removed_at) {
    return serve<K::DeleteSshConnection>(node, "failed to delete connection: ", [&](db::Database& db) {
        db_delete_ssh_connection(db, id, removed_at);
        return sm::SshConnectionDeleted{node.node_text, id};
    });
}

wire::Answer<K::DeleteSshCredential> delete_ssh_credential_request(const SshNode& node, const Uuid& id,
                                                                   std::optional<SystemTime> removed_at) {
    return serve<K::DeleteSshCredential>(node, "failed to delete credential: ", [&](db::Database& db) {
        db_delete_ssh_credential(db, id, removed_at);
        return sm::SshCredentialDeleted{node.node_text, id};
    });
}

}  // namespace velk::ssh
