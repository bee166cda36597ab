#pragma once
// The daemon's table of registered client connections, and the table of client-log relays
// waiting for an answer. Both locks are held for one map operation only, never across a wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/async_queue.hpp"
#include "daemon/rpc/queued_reply.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

struct RegisteredClient {
    std::string connection_id;
    std::string peer;
    std::optional<std::string> name;
    std::optional<wire::ClientKind> kind;
    ReplySender sender;
    std::int64_t connected_at = 0;  // Unix seconds
};

enum class SendToClient { sent, not_found, disconnected };

class ConnectedClientRegistry {
public:
    void register_client(RegisteredClient client);
    void unregister_client(const std::string& connection_id);
    std::vector<wire::ConnectedClientInfo> list_connected_clients() const;
    std::optional<ReplySender> lookup(const std::string& connection_id) const;
    // Registered connections whose kind is `app`.
    std::uint32_t count_app_clients() const;
    // Hands `message` to that connection's reply queue, waiting while it is full.
    boost::asio::awaitable<SendToClient> send_to_client(std::string connection_id, wire::ServerMessage message) const;

    // Every open client connection, registered or not, with what closes it: a stop ends them
    // all before the runtimes they run on go away. `go_away` ends one with a close handshake
    // carrying the code, after what was queued for it (absent: it is aborted instead).
    std::uint64_t track_connection(std::function<void()> abort, std::function<void(std::uint16_t)> go_away = {});
    void untrack_connection(std::uint64_t id);
    // Closes every tracked connection; returns how many there were.
    std::size_t abort_all_connections();
    // Asks every tracked connection to go away with `code`; returns how many there were.
    std::size_t close_all_connections(std::uint16_t code);
    std::size_t live_connections() const;
    // The scope every connection's own is part of: what a connection leaves running when it
    // ends (a request it let finish) is waited for here.
    TaskScope& connection_tasks() { return connection_tasks_; }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, RegisteredClient> clients_;
    mutable std::mutex live_mutex_;
    std::uint64_t next_live_ = 0;
    struct Live {
        std::function<void()> abort;
        std::function<void(std::uint16_t)> go_away;
    };
    std::unordered_map<std::uint64_t, Live> live_;
    TaskScope connection_tasks_;
};

// What a relayed client log request brings back.
struct ClientLogReply {
    enum class Kind { app_log, frontend_diagnostics } kind = Kind::app_log;
    std::vector<std::string> lines;
    std::optional<std::string> error;
};

class PendingLogRequests {
public:
    // Hands the answer to its waiter (from any thread).
    using Slot = std::function<void(ClientLogReply)>;
    void add(const Uuid& request_id, Slot reply);
    void remove(const Uuid& request_id);
    // Hands the reply to the waiter of `request_id`; an unknown id drops it silently.
    void complete(const Uuid& request_id, ClientLogReply reply);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, Slot> pending_;
};

}  // namespace velk::rpc
