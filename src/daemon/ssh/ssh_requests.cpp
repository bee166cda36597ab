#include "daemon/ssh/ssh_requests.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_handlers.hpp"
#include "daemon/ssh/ssh_needs.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "daemon/ssh/ssh_replication.hpp"
#include "daemon/ssh/ssh_row_writes.hpp"
#include "util/test_hooks.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

SshNode local_node(const SshNeeds& state, std::string node_text) {
    auto config = state.config->get();
    return SshNode{std::move(node_text), state.database, config->ssh_secret_key.value_or("")};
}

// A save's reply and, on a cluster member, the record it stored.
template <typename Reply, typename Record>
struct Saved {
    Reply reply;
    std::optional<Record> record;
};

// The save and the read of what it stored take one turn at the SSH rows: a peer's snapshot stored
// between the two would put the cluster's older copy in the row, and that copy would be told to
// the cluster in place of the edit the client was told was saved.
template <typename SavedReply, typename Save, typename ReadBack>
auto saved_with_record(SshRowWrites& rows, bool replicated, Save save, ReadBack read_back) {
    return rows.run([&] {
        Saved<std::invoke_result_t<Save>, typename std::invoke_result_t<ReadBack>::value_type> out{save(),
                                                                                                   std::nullopt};
        if (replicated && out.reply.template get_if<SavedReply>()) out.record = read_back();
        return out;
    });
}

asio::awaitable<wire::AnswerTo<cm::ListSshConnections>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                              cm::ListSshConnections) {
    auto job = [node] { return list_ssh_connections_request(node); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<wire::AnswerTo<cm::ListSshCredentials>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                              cm::ListSshCredentials) {
    auto job = [node] { return list_ssh_credentials_request(node); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<wire::AnswerTo<cm::SaveSshConnection>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                             cm::SaveSshConnection req) {
    auto job = [node, req, rows = state->row_writes, replicated = state->cluster->keeps_replicated_state()] {
        return saved_with_record<sm::SshConnectionSaved>(
            *rows, replicated, [&] { return save_ssh_connection_request(node, req); },
            [&] { return ssh_connection_to_replicate(*node.database, req.connection.id); });
    };
    auto saved = co_await run_blocking(std::move(job));
    co_await hold_for_test(test_hooks::ssh_save_waits_for_file());
    if (saved.reply.get_if<sm::SshConnectionSaved>()) co_await replicate_ssh_connection_upsert(*state, saved.record);
    co_return std::move(saved.reply);
}

asio::awaitable<wire::AnswerTo<cm::SaveSshCredential>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                             cm::SaveSshCredential req) {
    auto job = [node, req, rows = state->row_writes, replicated = state->cluster->keeps_replicated_state()] {
        return saved_with_record<sm::SshCredentialSaved>(
            *rows, replicated, [&] { return save_ssh_credential_request(node, req); },
            [&] { return ssh_credential_to_replicate(*node.database, req.credential.id); });
    };
    auto saved = co_await run_blocking(std::move(job));
    co_await hold_for_test(test_hooks::ssh_save_waits_for_file());
    if (saved.reply.get_if<sm::SshCredentialSaved>()) co_await replicate_ssh_credential_upsert(*state, saved.record);
    co_return std::move(saved.reply);
}

asio::awaitable<wire::AnswerTo<cm::DeleteSshConnection>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                               cm::DeleteSshConnection req) {
    const auto removed_at = ssh_connection_removal_time(*state, req.id);
    auto job = [node, id = req.id, removed_at] { return delete_ssh_connection_request(node, id, removed_at); };
    auto reply = co_await run_blocking(std::move(job));
    if (reply.get_if<sm::SshConnectionDeleted>()) co_await replicate_ssh_connection_removal(*state, req.id, removed_at);
    co_return reply;
}

asio::awaitable<wire::AnswerTo<cm::DeleteSshCredential>> serve(std::shared_ptr<SshNeeds> state, SshNode node,
                                                               cm::DeleteSshCredential req) {
    const auto removed_at = ssh_credential_removal_time(*state, req.id);
    auto job = [node, id = req.id, removed_at] { return delete_ssh_credential_request(node, id, removed_at); };
    auto reply = co_await run_blocking(std::move(job));
    if (reply.get_if<sm::SshCredentialDeleted>()) co_await replicate_ssh_credential_removal(*state, req.id, removed_at);
    co_return reply;
}

// Every client learns of the new session as of any other.
asio::awaitable<wire::AnswerTo<cm::ConnectSsh>> connect(std::shared_ptr<SshNeeds> state, SshNode node,
                                                        std::shared_ptr<TaskScope> tasks, cm::ConnectSsh req) {
    SshSessions sessions{state->session_control, state->session_lookups, state->session_news};
    auto reply = co_await connect_ssh(std::move(node), std::move(sessions), std::move(tasks), req.id);
    if (const auto* connected = reply.get_if<sm::SshConnected>()) {
        try {
            auto info = state->session_lookups->get_session(connected->session_id)->shared_info();
            state->session_channels->session_created_tx.send(std::move(info));
        } catch (const std::exception&) {
        }
    }
    co_return reply;
}

// The handler of request `T`, served here under this node's label (the router sent a request
// naming another node there).
template <typename T>
asio::awaitable<wire::AnswerTo<T>> served(SshNeeds daemon, rpc::Request req) {
    auto state = std::make_shared<SshNeeds>(std::move(daemon));
    SshNode node = local_node(*state, rpc::node_label(*state->cluster));
    co_return co_await serve(state, std::move(node), req.as<T>());
}

}  // namespace

void register_ssh_handlers(rpc::HandlerTable& table, NeedsOf<SshNeeds> needs, std::shared_ptr<TaskScope> tasks) {
    auto handlers = table.of(needs);
    handlers.add<K::ListSshConnections>(served<cm::ListSshConnections>);
    handlers.add<K::SaveSshConnection>(served<cm::SaveSshConnection>);
    handlers.add<K::DeleteSshConnection>(served<cm::DeleteSshConnection>);
    handlers.add<K::ConnectSsh>([tasks](SshNeeds given, rpc::Request req) -> rpc::Answering<K::ConnectSsh> {
        auto state = std::make_shared<SshNeeds>(std::move(given));
        SshNode node = local_node(*state, rpc::node_label(*state->cluster));
        co_return co_await connect(state, std::move(node), tasks, req.as<cm::ConnectSsh>());
    });
    handlers.add<K::ListSshCredentials>(served<cm::ListSshCredentials>);
    handlers.add<K::SaveSshCredential>(served<cm::SaveSshCredential>);
    handlers.add<K::DeleteSshCredential>(served<cm::DeleteSshCredential>);
}

asio::awaitable<rpc::Replies> ssh_lists_for_push(std::shared_ptr<SshNeeds> state) {
    std::string node_text;
    if (state->cluster->is_clustered())
        if (auto own = state->cluster->own_node_id()) node_text = own->to_string();
    SshNode node = local_node(*state, std::move(node_text));
    node.ssh_key.clear();  // listing opens no secret
    auto job = [node] {
        rpc::Replies lists = list_ssh_connections_request(node).messages();
        for (auto& m : list_ssh_credentials_request(node).messages()) lists.push_back(std::move(m));
        return lists;
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace velk::ssh
