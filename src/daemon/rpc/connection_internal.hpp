#pragma once
// The record of one authenticated client connection, shared by the files that implement its
// task (set-up and loop, authentication, broadcast fan-out, output delivery, lanes).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/task_scope.hpp"
#include "daemon/net/client_socket.hpp"
#include "daemon/rpc/client_admission.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/echo_watch.hpp"
#include "daemon/rpc/link_pace.hpp"
#include "daemon/rpc/liveness.hpp"
#include "daemon/rpc/output_steps.hpp"
#include "daemon/rpc/requests_in_flight.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "util/awaitable.hpp"
#include "wire/client_message.hpp"
#include "wire/system.hpp"

namespace velk::rpc {

struct DaemonState;

using Outcome = rpc::PushOutcome;
using rpc::EventSource;

// What the authentication phase hands to the set-up.
struct AuthOutcome {
    std::optional<std::string> client_name;
    std::optional<wire::ClientKind> client_kind;
    bool adoption_mode = false;
    std::optional<SessionScope> session_scope;  // authenticated with a session token
    Admission admission;
};

class ClientConnection final : public rpc::PushConnection, public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(std::shared_ptr<net::ClientSocket> socket, boost::asio::ip::tcp::endpoint peer,
                     std::shared_ptr<DaemonState> state);

    boost::asio::awaitable<void> run();

    // Wakes the loop; callable from any thread.
    void notify();
    // Wakes the loop from its own executor (a wake-up handler bound to it): no post of its own.
    void wake_in_loop();

    // ---- identity
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<net::ClientSocket> socket;
    boost::asio::any_io_executor executor;
    boost::asio::ip::tcp::endpoint peer;
    std::string peer_text;
    std::string connection_id;
    std::optional<std::string> client_name;
    std::optional<wire::ClientKind> client_kind;
    bool adoption_mode = false;
    std::optional<SessionScope> session_scope;
    bool registered = false;

    std::string client_field() const { return client_name.value_or("unknown"); }

    // ---- what it may hold: its budget, its place among its principal's connections, and the
    // requests it has read and not answered
    Admission admission;
    std::shared_ptr<MemoryBudget> memory;
    std::shared_ptr<RequestsInFlight> in_flight;
    std::shared_ptr<AsyncSemaphore> large_builds;

    // ---- queues
    ReplySender reply_tx;
    QueueReceiver<QueuedReply> reply_rx;
    OutboundSender outbound;
    OutputSender output_tx;
    QueueReceiver<OutputItem> output_rx;
    QueueSender<QueuedRequest> io_lane, stream_lane, request_lane;
    // Requests handed to the input lane and not yet served by it.
    std::shared_ptr<std::atomic<std::uint64_t>> io_lane_load = std::make_shared<std::atomic<std::uint64_t>>(0);

    // What the requests this loop serves itself are given (its inline requests and keystrokes).
    ConnectionContext context;

    std::shared_ptr<std::atomic<std::uint64_t>> forwarder_count;
    std::shared_ptr<ConnectionSessionState> session_state;
    ProjectWatches project_watches;
    std::unordered_map<Uuid, std::uint64_t> history_high_water;
    SessionEditOrder edit_order;

    // ---- liveness
    std::optional<PongTracker> pong_tracker;
    std::shared_ptr<void> stall_reading;  // the host stall is measured while the connection lives
    LivenessTiming timing;
    bool pong_stale = false;
    std::chrono::steady_clock::time_point reap_deadline, owner_deadline, next_ping;

    // ---- broadcast receivers, and what an armed one runs when it has more
    std::vector<std::unique_ptr<EventSource>> sources;
    std::function<void()> source_wake;
    // Every source polled empty and armed, and none woken or handled since: the loop's turns
    // skip them (some twenty objects and their code, cold at each keystroke).
    bool sources_quiet_ = false;

    // ---- what the pushes see (connection_pushes.cpp)
    SendStatus send(const wire::ServerMessage& message) override;
    SendStatus send_shared(const std::shared_ptr<const void>& key,
                           const std::function<wire::ServerMessage()>& build) override;
    SendStatus send_shared_answer(const std::shared_ptr<const void>& key,
                                  const std::function<wire::ServerMessage()>& build) override;
    const std::string& peer_name() const override { return peer_text; }
    const std::string& id() const override { return connection_id; }
    bool has_room() const override {
        return outbound.pending() < kOutboundPauseAt && outbound.pending_bytes() < kOutboundBytePauseAt &&
               (!memory || memory->has_room());
    }
    ConnectionSessionState& session_streams() override { return *session_state; }

    // ---- the socket reader's hand-off
    std::optional<net::InboundFrame> inbound;
    // Taken from `inbound` and decoded: a request the connection serves itself, with a wait.
    std::optional<QueuedRequest> own_request_;
    std::uint64_t pongs = 0;

private:
    friend boost::asio::awaitable<void> read_pump(std::shared_ptr<net::ClientSocket>, std::weak_ptr<ClientConnection>);

    boost::asio::awaitable<std::optional<AuthOutcome>> authenticate();
    boost::asio::awaitable<bool> set_up(AuthOutcome auth);
    void limit_reads();
    void start_lanes();
    void subscribe_broadcasts();
    boost::asio::awaitable<void> serve();
    // The loop's turn visits its arms from a random start until one has something: the socket,
    // the output, the replies, three deadlines, then the broadcast sources.
    enum Arm : std::size_t { kSocketArm, kOutputArm, kReplyArm, kOwnerArm, kReapArm, kPingArm, kFixedArms };
    struct Turn {
        bool output_enabled = false;
        bool reap_enabled = false;
        std::chrono::steady_clock::time_point now;
        std::size_t arm = 0;   // the arm visited
        std::size_t arms = 0;  // how many this turn visits
    };
    // `start` is the turn's random first arm, below `arm_count`.
    Turn begin_turn(std::size_t start, std::size_t arm_count) const;
    // Each arm's step that needs no wait; true when the arm had something.
    bool output_arm(const Turn& turn, Outcome& outcome);
    bool deadline_arm(const Turn& turn, Outcome& outcome);
    // The source with something to handle, or nothing (then armed to wake the loop).
    EventSource* source_arm(const Turn& turn);
    // Before the loop sleeps: idle streams armed and the timer set to its next deadline.
    void arm_wake_timer(bool reap_enabled);
    boost::asio::awaitable<void> tear_down();

    // The frame taken and served in this call when nothing of it waits (a text below the large
    // size); nothing when it is handle_inbound's, which then serves own_request_ if it is set.
    std::optional<Outcome> inbound_in_loop();
    boost::asio::awaitable<Outcome> handle_inbound();
    boost::asio::awaitable<Outcome> handle_text(std::string text, RequestTicket ticket);
    // The frame decoded and routed without waiting; nothing when `message` is a request the
    // connection serves itself (serve_on_connection).
    std::optional<Outcome> text_in_loop(std::string& text, wire::ClientMessage& message, RequestTicket& ticket);
    // What the connection holds is taken from `given`'s budget, its reads and turns with it.
    void take_budget(Admission given);
    // Whether the loop takes the next message: while the connection has as many requests
    // unanswered as it may, or its writer as many replies waiting, it takes no more until it is
    // woken. (Its reader reads no more while its budget has no room.)
    bool reads_open() const;
    // Refused for its size, or not decoded: the client has its error; `text` is emptied.
    bool refused_before_decode(std::string& text);
    // The refusal of a message of kind `type` too large for this connection's sender.
    std::optional<std::string> size_refusal(std::string_view type, std::uint64_t size) const;
    bool decode_text(std::string& text, wire::ClientMessage& message);
    boost::asio::awaitable<Outcome> route(wire::ClientMessage message, RequestTicket ticket);
    std::optional<Outcome> route_in_loop(wire::ClientMessage& message, RequestTicket& ticket);
    boost::asio::awaitable<Outcome> serve_on_connection(wire::ClientMessage message);
    // What the modules send every connection first, each once there is room for it; false when
    // the connection is to end.
    boost::asio::awaitable<bool> send_first_messages();
    boost::asio::awaitable<Outcome> handle_reply(QueuedReply reply);
    // A keystroke for a session of this node while the input lane has nothing in hand: served
    // here, so it reaches the terminal without a hand-off to the lane's runtime; nothing when
    // it is not for the loop (the message is then as it was).
    std::optional<Outcome> input_in_loop(wire::ClientMessage& message);
    // An off-loop or session-creation request: a task of its own, replies in completion order.
    void serve_in_task(wire::ClientMessage message, RequestTicket ticket);
    Outcome on_ping_tick();
    void on_owner_deadline();
    Outcome on_reap_deadline();

public:
    // Output delivery (output_delivery.cpp).
    Outcome deliver_output(std::vector<OutputItem> items, bool flush_mode);
    void flush_output_queue();
    // Takes up the current set of local session streams (cheap when it has not changed).
    void refresh_streams();
    // Polls the connection's local session streams; true when it moved or sent something.
    bool pump_streams(Outcome& outcome, std::chrono::steady_clock::time_point now);
    // An idle stream's wake-up (streams' arm).
    void stream_woke();
    void arm_stream(OutputStream& stream);
    const std::function<void()>& stream_wake();
    void watch_for_echo(std::chrono::steady_clock::time_point now);
    // Output went out: the echo awaited, if any, has come.
    void echo_out(std::chrono::steady_clock::time_point now);

private:
    // The local session streams the loop polls, as of `streams_version_` of the forwarder map.
    std::vector<std::shared_ptr<OutputStream>> streams_;
    std::function<void()> stream_wake_;  // what an idle stream runs when it has more
    std::uint64_t streams_version_ = ~std::uint64_t{0};
    OutputSteps output_steps_;
    // What the client's link carries: how much output may wait for it.
    LinkPace link_pace_{kOutboundBytePauseAt};
    // Once a turn: the link looked at while streams run, and the writer told the window.
    void pace_output(std::chrono::steady_clock::time_point now);
    // Until then the loop does not sleep: the echo of the keystroke it just wrote is near.
    std::chrono::steady_clock::time_point echo_due_until_{};
    EchoWatch echo_watch_;
    // Meanwhile idle streams are polled without wake-ups; they are armed before the loop sleeps.
    bool arm_before_sleep_ = false;
    // Set while the streams' output waits for its step.
    std::optional<std::chrono::steady_clock::time_point> output_due_;
    // On the loop's executor: resumes the loop if it waits idle.
    void resume_idle();

    // The loop's idle wait, touched on its executor only: a wake-up there resumes the loop at
    // once, with no hand-off through the runtime. The timer wakes it at its next deadline and is
    // armed again only when that deadline moves.
    std::unique_ptr<detail::Waiter> idle_;
    std::optional<std::chrono::steady_clock::time_point> armed_at_;
    boost::asio::steady_timer wake_timer_;
    boost::asio::steady_timer reader_gate_;
    std::atomic<bool> notified_{false};
    // The daemon stops: the loop ends, and the writer closes with the code set on the socket
    // once it has sent what was queued. On the loop's executor.
    bool going_away_ = false;
    // Keeps the connection counted among the live ones; while the stop sends it away, until its
    // writer has closed (the writer lets go of what it holds then).
    std::shared_ptr<void> tracked_;
    std::shared_ptr<std::shared_ptr<void>> writer_holds_ = std::make_shared<std::shared_ptr<void>>();
    // What the connection starts: its writer, its reader, its lanes and the requests served in
    // tasks of their own. All are requests (let finish): the writer sends what the requests still
    // answer and then closes the socket, the reader reads until the socket ends. What runs on
    // when the connection has gone is the client endpoint's, which a stop joins.
    TaskScope tasks_;
};

boost::asio::awaitable<void> read_pump(std::shared_ptr<net::ClientSocket> socket, std::weak_ptr<ClientConnection> conn);

// What every lane of a connection starts with (lanes.cpp). A lane is one of the connection's
// requests: it finishes the message in hand when the connection ends and takes no other.
struct LaneStart {
    TaskScope& tasks;
    boost::asio::any_io_executor main;
    std::shared_ptr<DaemonState> state;
    std::string connection_id;
    std::optional<std::string> client_name;
    ReplySender reply;
    std::optional<SessionScope> session_scope;
    std::shared_ptr<MemoryBudget> memory;
    std::shared_ptr<AsyncSemaphore> large_builds;
};
void start_io_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx,
                   std::shared_ptr<std::atomic<std::uint64_t>> load);
void start_stream_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx,
                       std::shared_ptr<ConnectionSessionState> session_state, OutputSender output);
void start_request_lane(const LaneStart& start, QueueReceiver<QueuedRequest> rx, OutboundSender outbound,
                        bool adoption_mode);

}  // namespace velk::rpc
