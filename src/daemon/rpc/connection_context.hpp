#pragma once
// What one client connection hands to the request handlers: its identity, the senders that
// reach its client, and its project-file watches.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/memory_budget.hpp"
#include "daemon/rpc/async_queue.hpp"
#include "daemon/rpc/outbound.hpp"
#include "daemon/rpc/queued_reply.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

struct AnswerRoom;

// One chunk of a session's output on its way to one client.
struct OutputItem {
    Uuid session_id;
    std::uint64_t seq = 0;  // 0: no sequence; never filtered
    std::string data;
    // A session chunk's bytes, shared with every other reader of the chunk (`data` is then empty).
    std::shared_ptr<const std::string> shared{};

    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(data); }
};
inline constexpr std::size_t kOutputQueueCapacity = 512;
using OutputSender = QueueSender<OutputItem>;

// What one poll of a stream may move, and what the connection knows of its client's link.
struct PollRoom {
    std::size_t items = 0;
    std::size_t bytes = 0;  // no more once the items taken hold this much
    // Bytes a second the client takes, once the connection has seen its link hold output back
    // (none while the client keeps up): a stream whose backlog the link cannot carry in a moment
    // shows the client the present instead.
    std::optional<double> link_rate{};
};

// The output of one session, moved to the client by the connection's own loop: no task of its
// own, so a chunk has one thread hand-off less on its way to the socket.
class OutputStream {
public:
    enum class Poll { idle, moved, ended };
    virtual ~OutputStream() = default;
    // On the connection's loop, never waiting: appends what is ready to `out`, within `room`, and
    // to `notices` what the client must be told. `idle`: nothing was ready.
    virtual Poll poll(std::vector<OutputItem>& out, const PollRoom& room,
                      std::vector<wire::ServerMessage>& notices) = 0;
    // `wake` runs once on `executor` when a poll may find something (copied only when it arms).
    virtual void arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) = 0;
    // Takes back a wake-up armed and not yet sent: the loop polls on its own for a while, and
    // arms again before it sleeps.
    virtual void disarm() {}
    // Whether a poll now would find something (or the end). Asked when a wake-up arrives for a
    // loop that may have taken the output already; true when not known.
    virtual bool ready() const { return true; }
    // The session has ended: what the stream holds still goes out, its end last (the status line
    // that tells the client), and then the stream ends. False when it cannot: it ended already.
    virtual bool end_of_session() { return false; }
};

// A task the connection may stop.
struct TaskHandle {
    std::function<void()> abort;
    // Set by the task when it ends; absent for tasks that do not report it.
    std::shared_ptr<std::atomic<bool>> finished{};
    // For a local session's output: what the connection's loop polls.
    std::shared_ptr<OutputStream> stream{};
    // Held while the task stands (its count among the session's attached clients).
    std::shared_ptr<void> lease{};

    bool is_finished() const { return finished && finished->load(); }
};

// One project-file watch of a connection: its watcher and, for a watch another node serves,
// what is needed to tell that node to stop.
struct ProjectWatch {
    TaskHandle watcher;
    std::function<void()> unwatch_remote;
};
using ProjectWatches = std::unordered_map<std::string, ProjectWatch>;

// The per-connection session bookkeeping shared by the connection and its stream lane: the
// output streams it receives, the sessions it opened and the one it is attached to. The lock is
// held for map updates only, never across a wait; a stream is stopped outside it.
class ConnectionSessionState {
public:
    explicit ConnectionSessionState(std::shared_ptr<std::atomic<std::uint64_t>> count)
        : forwarder_count_(std::move(count)) {}

    // Set by the connection before anything else uses this state: wakes its loop.
    void set_wake(std::function<void()> wake);

    // Registers the session's stream (relaying the remote subscription `subscriber`, if any),
    // stops one it replaces, and wakes the connection.
    void add_stream(const Uuid& session_id, TaskHandle handle, std::optional<Uuid> subscriber = std::nullopt);
    // Removes the session's stream and stops it; the remote subscription it relayed, if any.
    std::optional<Uuid> remove_stream(const Uuid& session_id);
    // The session's end, as this node heard of it apart from the stream (its kill, or the
    // replicated state): a stream of it that still runs delivers what it holds and then tells the
    // client of the end itself, in order (`by_stream`); else the stream, if any, is removed and
    // stopped and the client is told now (`tell`), unless its stream told it already (`told`).
    enum class Ended { tell, told, by_stream };
    Ended session_ended(const Uuid& session_id);
    // The session ended: its stream is removed and stopped. False when the client was told of
    // the end already: a follower of another node's session learns it from the end its stream
    // carries and from this node's announcement, whichever first, and is told once.
    bool end_stream(const Uuid& session_id);
    // A stream that ended on its own is taken out, unstopped: true, with its remote
    // subscription in `subscriber`. False while it runs or when there is none.
    bool take_finished_stream(const Uuid& session_id, std::optional<Uuid>& subscriber);
    bool has_stream(const Uuid& session_id) const;
    // The stream a local session's output is polled through; none when there is none.
    std::shared_ptr<OutputStream> stream_of(const Uuid& session_id) const;
    // Moves whenever the streams change, so the connection's loop knows to look again.
    std::uint64_t streams_version() const { return forwarders_version_.load(); }
    // The local streams that still run.
    std::vector<std::shared_ptr<OutputStream>> running_streams() const;

    // The session a client attached to last.
    void set_current(const Uuid& session_id);
    void clear_current(const Uuid& session_id);

    // The sessions the connection opened (each counted once among the session's clients).
    bool is_open(const Uuid& session_id) const;
    void add_open(const Uuid& session_id);
    // False when it was not open.
    bool remove_open(const Uuid& session_id);

    // The connection ends: its streams (not yet stopped) and the sessions it had open are
    // handed over, and the loop is woken no more.
    struct Left {
        std::unordered_map<Uuid, TaskHandle> streams;
        std::vector<Uuid> open;
    };
    Left close();

private:
    // Lock held: removes the session's stream (keeping the count equal to the map's size).
    std::optional<TaskHandle> take_stream(const Uuid& session_id);
    // Lock held.
    void streams_changed();

    mutable std::mutex mutex_;
    std::vector<Uuid> attached_session_ids_;
    std::unordered_map<Uuid, TaskHandle> output_forwarders_;
    std::unordered_map<Uuid, Uuid> remote_output_subscribers_;
    // Sessions of other nodes this connection followed whose end it was told one way so far.
    std::unordered_set<Uuid> remote_ends_told_;
    // Sessions whose end was heard of while their stream ran on: the stream tells it.
    std::unordered_set<Uuid> ending_;
    std::shared_ptr<std::atomic<std::uint64_t>> forwarder_count_;
    std::optional<Uuid> current_session_;
    std::atomic<std::uint64_t> forwarders_version_{0};
    std::function<void()> wake_connection_;
};

// The connection's view handed to the request handlers.
struct ConnectionContext {
    // For a request a peer forwarded: the connection and client on that peer that asked.
    std::string connection_id;
    std::optional<std::string> client_name;
    bool adoption_mode = false;
    OutboundSender outbound;
    ReplySender reply;
    ProjectWatches* project_watches = nullptr;
    // The connection's session streams and its output channel: set for the stream lane only.
    std::shared_ptr<ConnectionSessionState> streams{};
    OutputSender output{};
    // A peer forwarded the request: it is served here, and routed no further.
    bool forwarded = false;
    std::optional<Uuid> forwarded_by{};  // that peer
    // The connection authenticated with a session token: what the token stands for.
    std::optional<SessionScope> session_scope{};
    // What the asking connection may hold (none for a peer's request, which its peer's budget
    // holds): every request's answer takes its room here before it is made.
    std::shared_ptr<MemoryBudget> memory{};
    // That room while the request is served: a handler that learns its answer is larger (a
    // file's size) asks for more before it builds it (answer_room.hpp).
    AnswerRoom* answer_room = nullptr;
    // The size of the request's own message: a change of that size may grow what later answers
    // list by as much. What it holds of `memory`, which its answer's room grows from (its bytes are
    // held as it is served, and given back as what it is answered with is held).
    std::size_t request_bytes = 0;
    MemoryHold* request_hold = nullptr;
    // The connection's own turns for large answers (none for a peer's request).
    std::shared_ptr<AsyncSemaphore> large_builds{};

    // Encodes and queues one message; "Output" goes as a binary session output frame.
    SendStatus send(const wire::ServerMessage& message) const;
};

// The one way to send a ServerMessage to a client (see ConnectionContext::send).
SendStatus send_server_message(const OutboundSender& outbound, const wire::ServerMessage& message);

// 0x01, the 16 bytes of the session id, seq big-endian, then the bytes.
std::string encode_output_frame(const Uuid& session_id, std::uint64_t seq, std::string_view data);

}  // namespace velk::rpc
