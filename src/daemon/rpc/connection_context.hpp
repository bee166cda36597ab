#pragma once
// What one client connection hands to the request handlers: its identity, the senders that
// reach its client, and its project-file watches.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/rpc/async_queue.hpp"
#include "daemon/rpc/outbound.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::server {

using ReplySender = QueueSender<wire::ServerMessage>;

// A task the connection may stop.
struct TaskHandle {
    std::function<void()> abort;
    // Set by the task when it ends; absent for tasks that do not report it.
    std::shared_ptr<std::atomic<bool>> finished;

    bool is_finished() const { return finished && finished->load(); }
};

// One project-file watch of a connection: its watcher and, for a watch another node serves,
// what is needed to tell that node to stop.
struct ProjectWatch {
    TaskHandle watcher;
    std::function<void()> unwatch_remote;
};
using ProjectWatches = std::unordered_map<std::string, ProjectWatch>;

// One chunk of a session's output on its way to one client.
struct OutputItem {
    Uuid session_id;
    std::uint64_t seq = 0;  // 0: no sequence; never filtered
    std::string data;
};
inline constexpr std::size_t kOutputQueueCapacity = 512;
using OutputSender = QueueSender<OutputItem>;

// The per-connection session bookkeeping shared by the connection and its stream lane. The
// mutex is held for map updates only, never across a wait.
struct ConnectionSessionState {
    std::mutex mutex;
    std::vector<Uuid> attached_session_ids;
    std::unordered_map<Uuid, TaskHandle> output_forwarders;
    std::unordered_map<Uuid, Uuid> remote_output_subscribers;
    std::shared_ptr<std::atomic<std::uint64_t>> forwarder_count;
    std::optional<Uuid> current_session;

    explicit ConnectionSessionState(std::shared_ptr<std::atomic<std::uint64_t>> count)
        : forwarder_count(std::move(count)) {}

    // Lock held: removes the session's forwarder (keeping the count equal to the map's size).
    std::optional<TaskHandle> remove_forwarder(const Uuid& session_id) {
        std::optional<TaskHandle> out;
        if (auto it = output_forwarders.find(session_id); it != output_forwarders.end()) {
            out.emplace(std::move(it->second));
            output_forwarders.erase(it);
        }
        forwarder_count->store(output_forwarders.size());
        return out;
    }
};

// The connection's view handed to handle_client_message.
struct ConnectionContext {
    std::string connection_id;
    std::optional<std::string> client_name;
    bool adoption_mode = false;
    OutboundSender outbound;
    ReplySender reply;
    ProjectWatches* project_watches = nullptr;

    // Encodes and queues one message; "Output" goes as a binary session output frame.
    SendStatus send(const wire::ServerMessage& message) const;
};

// The one way to send a ServerMessage to a client (see ConnectionContext::send).
SendStatus send_server_message(const OutboundSender& outbound, const wire::ServerMessage& message);

// 0x01, the 16 bytes of the session id, seq big-endian, then the bytes.
std::string encode_output_frame(const Uuid& session_id, std::uint64_t seq, std::string_view data);

}  // namespace velk::server
