/*
 * Keeps three tables: registered clients by connection id, open connections by number, and waiting
 * log replies by request id. The first two are independent, each under its own mutex, so a
 * connection can be tracked without being registered and has to be removed from each separately.
 * Callbacks and senders are copied or moved out under a lock and used after it is released, so
 * they may call back into the same table.
 */
#include "daemon/rpc/client_registry.hpp"

namespace velk::rpc {

void ConnectedClientRegistry::register_client(RegisteredClient client) {
    std::unique_lock lock(mutex_);
    // Copied first because the client, which keeps its own id for listings, is moved in the same
    // call. A repeated id replaces the earlier entry.
    auto id = client.connection_id;
    clients_.insert_or_assign(std::move(id), std::move(client));
}

std::uint64_t ConnectedClientRegistry::track_connection(std::function<void()> abort,
                                                        std::function<void(std::uint16_t)> go_away) {
    std::lock_guard lock(live_mutex_);
    // Numbers start at 1 and are not reused after untracking, so a late untrack cannot remove a
    // newer connection.
    live_.emplace(++next_live_, Live{std::move(abort), std::move(go_away)});
    return next_live_;
}

void ConnectedClientRegistry::untrack_connection(std::uint64_t id) {
    std::lock_guard lock(live_mutex_);
    live_.erase(id);
}

std::size_t ConnectedClientRegistry::abort_all_connections() {
    // Copied so that the callbacks run unlocked: one that untracks its connection would otherwise
    // wait on the mutex this thread holds. A connection untracked meanwhile is still called.
    std::vector<std::function<void()>> aborts;
    {
        std::lock_guard lock(live_mutex_);
        for (auto& [_, live] : live_) aborts.push_back(live.abort);
    }
    for (auto& abort : aborts) {
        if (abort) abort();
    }
    return aborts.size();
}

std::size_t ConnectedClientRegistry::close_all_connections(std::uint16_t code) {
    std::vector<Live> all;
    {
        std::lock_guard lock(live_mutex_);
        for (auto& [_, live] : live_) all.push_back(live);
    }
    for (auto& live : all) {
        if (live.go_away)
            live.go_away(code);
        else if (live.abort)
            live.abort();
    }
    // Counts entries, not calls: with three tracked, one of them having neither callback, this
    // returns 3.
    return all.size();
}

std::size_t ConnectedClientRegistry::live_connections() const {
    std::lock_guard lock(live_mutex_);
    return live_.size();
}

void ConnectedClientRegistry::unregister_client(const std::string& connection_id) {
    std::optional<RegisteredClient> gone;  // its sender is dropped after the lock
    std::unique_lock lock(mutex_);
    if (auto it = clients_.find(connection_id); it != clients_.end()) {
        gone.emplace(std::move(it->second));
        clients_.erase(it);
    }
    lock.unlock();
}

std::vector<wire::ConnectedClientInfo> ConnectedClientRegistry::list_connected_clients() const {
    std::shared_lock lock(mutex_);
    std::vector<wire::ConnectedClientInfo> out;
    out.reserve(clients_.size());
    for (const auto& [id, c] : clients_) {
        wire::ConnectedClientInfo info;
        info.connection_id = c.connection_id;
        info.kind = c.kind;
        info.name = c.name;
        info.peer = c.peer;
        info.connected_at = c.connected_at;
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<ReplySender> ConnectedClientRegistry::lookup(const std::string& connection_id) const {
    std::shared_lock lock(mutex_);
    auto it = clients_.find(connection_id);
    if (it == clients_.end()) return std::nullopt;
    // A copy, usable after the lock is gone and even after the client is unregistered.
    return it->second.sender;
}

std::uint32_t ConnectedClientRegistry::count_app_clients() const {
    std::shared_lock lock(mutex_);
    std::uint32_t n = 0;
    for (const auto& [id, c] : clients_)
        if (c.kind && c.kind->kind() == wire::ClientKind::Kind::App) ++n;
    return n;
}

boost::asio::awaitable<SendToClient> ConnectedClientRegistry::send_to_client(std::string connection_id,
                                                                             wire::ServerMessage message) const {
    auto sender = lookup(connection_id);
    if (!sender) co_return SendToClient::not_found;
    // No lock is held across this wait, so the client may unregister meanwhile; a refused push is
    // then reported as disconnected, not as not_found.
    bool sent = co_await sender->push(std::move(message));
    co_return sent ? SendToClient::sent : SendToClient::disconnected;
}

void PendingLogRequests::add(const Uuid& request_id, Slot reply) {
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(request_id, std::move(reply));
}

void PendingLogRequests::remove(const Uuid& request_id) {
    // Declared before the lock, so it is destroyed after the unlock, along with whatever the slot
    // captured.
    std::optional<Slot> gone;
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(request_id); it != pending_.end()) {
        gone.emplace(std::move(it->second));
        pending_.erase(it);
    }
}

void PendingLogRequests::complete(const Uuid& request_id, ClientLogReply reply) {
    std::optional<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(request_id);
        if (it == pending_.end()) return;
        // Taken out before the call, so a second reply with the same id finds nothing and the
        // waiter runs at most once per add.
        slot.emplace(std::move(it->second));
        pending_.erase(it);
    }
    (*slot)(std::move(reply));
}

std::size_t PendingLogRequests::size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace velk::rpc
