#include "daemon/ssh/ssh_replication.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"
#include "wire/state_mutation.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace mu = wire::state_mutation;

// Changes are built into named locals before they are awaited: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace {

// A read of one stored record for the cluster: the record, nothing, or a failure text.
template <typename Record>
struct ReadBack {
    std::optional<Record> record;
    std::string error;
};

// A plain function, not a coroutine: g++ 12 destroys coroutine copies of non-trivial
// arguments twice.
template <typename Record, typename Load>
asio::awaitable<ReadBack<Record>> read_back(const std::shared_ptr<db::Database>& db, Uuid id, Load load) {
    auto job = [db, id, load]() -> ReadBack<Record> {
        ReadBack<Record> out;
        try {
            out.record = load(*db, id);
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    };
    return run_blocking(std::move(job));
}

void raise_ssh_changed(DaemonContext& state) { ssh_changed_channel(state).send(Signal{}); }

template <typename Removal>
std::optional<SystemTime> removal_time(DaemonContext& state, Uuid id) {
    if (!state.cluster->keeps_replicated_state()) return std::nullopt;
    wire::StateMutation removal(Removal{id});
    state.cluster->stamp_removal(removal);
    return removal.get_if<Removal>()->removed_at;
}

}  // namespace

asio::awaitable<void> replicate_ssh_connection_upsert(DaemonContext& state, Uuid id) {
    if (state.cluster->keeps_replicated_state() && state.database) {
        auto got = co_await read_back<wire::SshConnectionRecord>(state.database, id, db_load_ssh_connection);
        if (!got.error.empty()) {
            log::warn(log_target::ssh, "failed to load ssh connection record for replication",
                      {{"id", id.to_string()}, {"error", got.error}});
        } else if (got.record) {
            got.record->updated_at = now_utc();
            wire::StateMutation change(mu::SshConnectionUpserted{std::move(*got.record)});
            co_await state.cluster->apply_and_gossip_mutation(std::move(change));
            co_await settle_ssh_connection_row(state, id);
        }
    }
    raise_ssh_changed(state);
}

asio::awaitable<void> replicate_ssh_credential_upsert(DaemonContext& state, Uuid id) {
    if (state.cluster->keeps_replicated_state() && state.database) {
        auto got = co_await read_back<wire::SshCredentialRecord>(state.database, id, db_load_ssh_credential_record);
        if (!got.error.empty()) {
            log::warn(log_target::ssh, "failed to load ssh credential record for replication",
                      {{"id", id.to_string()}, {"error", got.error}});
        } else if (got.record) {
            got.record->updated_at = now_utc();
            wire::StateMutation change(mu::SshCredentialUpserted{std::move(*got.record)});
            co_await state.cluster->apply_and_gossip_mutation(std::move(change));
            co_await settle_ssh_credential_row(state, id);
        }
    }
    raise_ssh_changed(state);
}

std::optional<SystemTime> ssh_connection_removal_time(DaemonContext& state, Uuid id) {
    return removal_time<mu::SshConnectionRemoved>(state, id);
}

std::optional<SystemTime> ssh_credential_removal_time(DaemonContext& state, Uuid id) {
    return removal_time<mu::SshCredentialRemoved>(state, id);
}

asio::awaitable<void> replicate_ssh_connection_removal(DaemonContext& state, Uuid id, std::optional<SystemTime> removed_at) {
    if (state.cluster->keeps_replicated_state()) {
        wire::StateMutation change(mu::SshConnectionRemoved{id, removed_at});
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        co_await settle_ssh_connection_row(state, id);
    }
    raise_ssh_changed(state);
}

asio::awaitable<void> replicate_ssh_credential_removal(DaemonContext& state, Uuid id, std::optional<SystemTime> removed_at) {
    if (state.cluster->keeps_replicated_state()) {
        wire::StateMutation change(mu::SshCredentialRemoved{id, removed_at});
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        co_await settle_ssh_credential_row(state, id);
    }
    raise_ssh_changed(state);
}

asio::awaitable<void> reseal_and_republish_ssh_vault(DaemonContext& state, std::string old_key, std::string new_key) {
    auto db = state.database;
    if (!db) co_return;
    struct Reloaded {
        std::vector<wire::SshCredentialRecord> credentials;
        std::vector<wire::SshConnectionRecord> connections;
    };
    auto job = [db, old_key = std::move(old_key), new_key = std::move(new_key)]() -> Reloaded {
        try {
            reencrypt_ssh_vault(*db, old_key, new_key);
        } catch (const std::exception& e) {
            log::error(log_target::ssh, "failed to re-encrypt SSH vault under adopted cluster key",
                       {{"error", e.what()}});
        }
        Reloaded out;
        try {
            out.credentials = db_load_ssh_credential_records(*db);
        } catch (const std::exception& e) {
            log::warn(log_target::ssh, "failed to reload ssh credentials after key adoption", {{"error", e.what()}});
        }
        try {
            out.connections = db_load_ssh_connection_records(*db);
        } catch (const std::exception& e) {
            log::warn(log_target::ssh, "failed to reload ssh connections after key adoption", {{"error", e.what()}});
        }
        return out;
    };
    Reloaded reloaded = co_await run_blocking(std::move(job));
    if (state.cluster->keeps_replicated_state()) {
        for (auto& r : reloaded.credentials) {
            wire::StateMutation change(mu::SshCredentialUpserted{std::move(r)});
            co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        }
        for (auto& r : reloaded.connections) {
            wire::StateMutation change(mu::SshConnectionUpserted{std::move(r)});
            co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        }
    }
    raise_ssh_changed(state);
}

}  // namespace velk::ssh
