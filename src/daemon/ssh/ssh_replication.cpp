#include "daemon/ssh/ssh_replication.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_needs.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"
#include "wire/state_mutation.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace mu = wire::state_mutation;

namespace {

template <typename Record, typename Load>
std::optional<Record> to_replicate(db::Database& db, Uuid id, Load load, const char* failure) {
    try {
        return load(db, id);
    } catch (const std::exception& e) {
        log::warn(log_target::ssh, failure, {{"id", id.to_string()}, {"error", e.what()}});
        return std::nullopt;
    }
}

void raise_ssh_changed(SshNeeds& state) { state.events->changed.send(Signal{}); }

template <typename Upserted, typename Record>
asio::awaitable<void> replicate_upsert(SshNeeds state, std::optional<Record> saved,
                                       asio::awaitable<void> (*settle)(SshNeeds, Uuid)) {
    if (saved && state.cluster->keeps_replicated_state()) {
        auto record = *saved;
        record.updated_at = now_utc();
        wire::StateMutation change(Upserted{std::move(record)});
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        co_await settle(state, saved->id);
    }
    raise_ssh_changed(state);
}

template <typename Removal>
std::optional<SystemTime> removal_time(SshNeeds& state, Uuid id) {
    if (!state.cluster->keeps_replicated_state()) return std::nullopt;
    wire::StateMutation removal(Removal{id});
    state.cluster->stamp_removal(removal);
    return removal.get_if<Removal>()->removed_at;
}

}  // namespace

std::optional<wire::SshConnectionRecord> ssh_connection_to_replicate(db::Database& db, Uuid id) {
    return to_replicate<wire::SshConnectionRecord>(db, id, db_load_ssh_connection,
                                                   "failed to load ssh connection record for replication");
}

std::optional<wire::SshCredentialRecord> ssh_credential_to_replicate(db::Database& db, Uuid id) {
    return to_replicate<wire::SshCredentialRecord>(db, id, db_load_ssh_credential_record,
                                                   "failed to load ssh credential record for replication");
}

asio::awaitable<void> replicate_ssh_connection_upsert(SshNeeds state, std::optional<wire::SshConnectionRecord> saved) {
    return replicate_upsert<mu::SshConnectionUpserted>(state, std::move(saved), settle_ssh_connection_row);
}

asio::awaitable<void> replicate_ssh_credential_upsert(SshNeeds state, std::optional<wire::SshCredentialRecord> saved) {
    return replicate_upsert<mu::SshCredentialUpserted>(state, std::move(saved), settle_ssh_credential_row);
}

std::optional<SystemTime> ssh_connection_removal_time(SshNeeds& state, Uuid id) {
    return removal_time<mu::SshConnectionRemoved>(state, id);
}

std::optional<SystemTime> ssh_credential_removal_time(SshNeeds& state, Uuid id) {
    return removal_time<mu::SshCredentialRemoved>(state, id);
}

asio::awaitable<void> replicate_ssh_connection_removal(SshNeeds state, Uuid id, std::optional<SystemTime> removed_at) {
    if (state.cluster->keeps_replicated_state()) {
        wire::StateMutation change(mu::SshConnectionRemoved{id, removed_at});
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        co_await settle_ssh_connection_row(state, id);
    }
    raise_ssh_changed(state);
}

asio::awaitable<void> replicate_ssh_credential_removal(SshNeeds state, Uuid id, std::optional<SystemTime> removed_at) {
    if (state.cluster->keeps_replicated_state()) {
        wire::StateMutation change(mu::SshCredentialRemoved{id, removed_at});
        co_await state.cluster->apply_and_gossip_mutation(std::move(change));
        co_await settle_ssh_credential_row(state, id);
    }
    raise_ssh_changed(state);
}

asio::awaitable<void> reseal_and_republish_ssh_vault(SshNeeds state, std::string old_key, std::string new_key) {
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
