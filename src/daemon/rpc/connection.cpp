#include "daemon/rpc/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/thread_cache.hpp"
#include "daemon/net/address_text.hpp"
#include "daemon/net/ws_endpoint.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/large_message_gate.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/request_lanes.hpp"
#include "daemon/rpc/scoped_writes.hpp"
#include "daemon/rpc/session_scope.hpp"
#include "util/nearest_name.hpp"
#include "util/time.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using K = wire::ClientMessage::Kind;

namespace {

constexpr std::size_t kOutputBatchLimit = 512;

std::string secs(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The text a message's "type" token stands for, its escapes read.
std::string type_text(std::string_view token) {
    if (token.empty()) return {};
    try {
        const json::Value v = json::parse(token);
        if (v.kind() == json::Kind::String) return v.as_string();
    } catch (const std::exception&) {
    }
    return std::string(token);
}

// The request kind a type no kind has most likely stands for: a typo names it, a newer
// client's request most likely none.
std::optional<std::string> nearest_kind(std::string_view type) {
    static const std::vector<std::string_view> tags = [] {
        std::vector<std::string_view> out;
        for (std::size_t k = 0; k < wire::client_message_kind_count; ++k)
            if (static_cast<K>(k) != K::Unknown) out.push_back(wire::client_message_tag(static_cast<K>(k)));
        return out;
    }();
    return nearest_name(type, tags);
}

// The claims held under `connection_id` go, as each module lets go of its own; how many went.
asio::awaitable<std::size_t> release_claims(std::shared_ptr<const rpc::ClientPushes> pushes,
                                            std::string connection_id) {
    std::size_t released = 0;
    if (!pushes) co_return released;
    for (const auto& release : pushes->claim_releases()) {
        auto releasing = release(connection_id);
        released += co_await std::move(releasing);
    }
    co_return released;
}

asio::awaitable<void> release_inactive_owner_claims(std::shared_ptr<const rpc::ClientPushes> pushes,
                                                    std::string connection_id) {
    const auto released = co_await release_claims(std::move(pushes), connection_id);
    if (released)
        log::info(log_target::server_ws, "released terminal claims from inactive owner",
                  {{"connection_id", connection_id}, {"released_count", released}});
}

}  // namespace

asio::awaitable<void> handle_client_connection(std::shared_ptr<net::ClientSocket> socket, asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<DaemonState> state) {
    auto conn = std::make_shared<ClientConnection>(std::move(socket), peer, std::move(state));
    co_await conn->run();
}

ClientConnection::ClientConnection(std::shared_ptr<net::ClientSocket> s, asio::ip::tcp::endpoint p,
                                   std::shared_ptr<DaemonState> st)
    : state(std::move(st)),
      socket(std::move(s)),
      executor(socket->executor()),
      peer(p),
      peer_text(net::endpoint_text(p)),
      connection_id(Uuid::new_v4().to_string()),
      wake_timer_(executor),
      reader_gate_(executor),
      tasks_(client_endpoint(*state).clients->connection_tasks()) {}

void ClientConnection::notify() {
    if (notified_.exchange(true)) return;
    asio::post(executor, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resume_idle();
    });
}

void ClientConnection::wake_in_loop() {
    notified_.store(true);
    resume_idle();
}

void ClientConnection::resume_idle() {
    // The loop runs on inside this call, until it waits again.
    if (auto waiter = std::move(idle_)) waiter->fire(true);
}

asio::awaitable<void> ClientConnection::run() {
    // Tracked until this frame and its writer end, so a stop can close it and wait for it.
    struct Tracked {
        ConnectedClientRegistry& registry;
        std::uint64_t id;
        ~Tracked() { registry.untrack_connection(id); }
    };
    auto& clients = *client_endpoint(*state).clients;
    auto go_away = [weak = weak_from_this(), executor = executor](std::uint16_t code) {
        asio::post(executor, [weak, code] {
            auto self = weak.lock();
            if (!self) return;
            // Before its writer runs there is nothing queued to send first, nor a writer to close it.
            if (!self->outbound.pending_counter()) return self->socket->abort();
            self->socket->set_close_code(code);
            self->going_away_ = true;
            self->wake_in_loop();
        });
    };
    tracked_ = std::make_shared<Tracked>(clients, clients.track_connection(
                                                      [weak = std::weak_ptr<net::ClientSocket>(socket)] {
                                                          if (auto s = weak.lock()) s->abort();
                                                      },
                                                      std::move(go_away)));
    // A client that went leaves the count at once; one the stop sends away stays in it until its
    // writer has closed, so that the stop does not cut the close short.
    struct Untrack {
        ClientConnection& c;
        ~Untrack() {
            if (c.going_away_) *c.writer_holds_ = c.tracked_;
            c.tracked_.reset();
        }
    } untrack{*this};
    log::info(log_target::server_ws, "WebSocket client connected", {{"peer", peer_text}});
    auto auth = co_await authenticate();
    if (!auth) co_return;  // dropping the socket closes it without a close frame
    socket->authenticated();
    log::info(log_target::server_ws,
              auth->adoption_mode ? "client authenticated (adoption mode)" : "client authenticated",
              {{"peer", peer_text}});
    if (co_await set_up(*auth)) co_await serve();
    co_await tear_down();
}

// Every message is read up to its kind's cap; a scoped session token's own caps are lower.
void ClientConnection::limit_reads() {
    socket->set_read_limit(net::kMessageLimit);
    if (state->handlers) {
        // A keystroke is far below every cap: its head is not looked at.
        const bool scoped = session_scope.has_value();
        const auto floor = scoped ? std::min(state->handlers->limits().smallest(), scoped_message_limits().smallest())
                                  : state->handlers->limits().smallest();
        socket->limit_by_head(
            [handlers = state->handlers, scoped](std::string_view head) {
                auto limit = handlers->limits().of_head(head);
                if (const auto own = scoped ? scoped_message_limits().of_head(head) : std::nullopt)
                    limit = std::min(limit.value_or(*own), *own);
                return limit;
            },
            floor);
    }
}

void ClientConnection::take_budget(Admission given) {
    admission = std::move(given);
    memory = admission.memory ? admission.memory : client_endpoint(*state).admissions->admit_full().memory;
    in_flight = std::make_shared<RequestsInFlight>(session_scope ? kRequestsInFlightOfToken : kRequestsInFlight,
                                                   [weak = weak_from_this()] {
                                                       if (auto c = weak.lock()) c->notify();
                                                   });
    socket->hold_reads_in(memory);
    large_builds = std::make_shared<AsyncSemaphore>(kLargeBuildsPerConnection);
}

asio::awaitable<bool> ClientConnection::send_first_messages() {
    // What the modules send every connection first (the cluster status, the session list). Each
    // is made once the budgets have room for it, as large as the last connection's was: thousands
    // of connections that never read then wait for room, not each hold a list of its own.
    if (!state->pushes) co_return true;
    const auto& firsts = state->pushes->first_messages();
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        // One of megabytes is made as a large answer is: in one of the daemon's few turns, with
        // room for it twice (its records and their text).
        std::optional<AnswerTurn> turn;
        if (const auto size = state->pushes->first_size(i); size > kConnectionFloor) {
            const auto& daemon_turns = client_endpoint(*state).large_builds;
            auto taking = take_answer_turn(
                memory, nullptr, daemon_turns ? daemon_turns->of(session_scope.has_value()) : nullptr, 2 * size);
            if (!(turn = co_await std::move(taking))) {
                log::warn(log_target::server_ws, "no room for a new connection's first messages - closing it",
                          {{"peer", peer_text}, {"bytes", 2 * size}});
                send_server_message(outbound, error_message(std::string(kNoFirstRoom)));
                co_return false;
            }
        }
        std::size_t made = 0;
        if (const auto& as_text = state->pushes->first_text(i); as_text && !session_scope)
            if (auto text = as_text(state->pushes->first_size(i))) {
                made = text->size();
                if (outbound.send_ws_text(std::move(*text))) co_return false;
                state->pushes->made_first(i, made);
                continue;
            }
        auto messages = co_await firsts[i]();
        for (auto& m : messages) {
            std::optional<wire::ServerMessage> readable;
            if (session_scope && !(readable = scoped_push(m, *session_scope))) continue;
            std::string text;
            try {
                text = encode_server_message(readable ? *readable : m);
            } catch (const std::exception&) {
                co_return false;
            }
            made += text.size();
            if (outbound.send_ws_text(std::move(text))) co_return false;
        }
        if (!session_scope) state->pushes->made_first(i, made);
    }
    co_return true;
}

asio::awaitable<bool> ClientConnection::set_up(AuthOutcome auth) {
    client_name = auth.client_name;
    client_kind = auth.client_kind;
    adoption_mode = auth.adoption_mode;
    session_scope = auth.session_scope;
    take_budget(auth.admission);
    limit_reads();

    auto [rtx, rrx] = make_queue<wire::ServerMessage>(32);
    reply_tx = std::move(rtx);
    reply_rx = std::move(rrx);
    pong_tracker.emplace(state->host_stall_ms);
    stall_reading = state->host_stall_readers->hold();

    if (!adoption_mode && client_kind) {
        client_endpoint(*state).clients->register_client(
            RegisteredClient{connection_id, peer_text, client_name, client_kind, reply_tx, unix_seconds_now()});
        registered = true;
    }

    auto out = make_outbound();
    out.sender.pending_counter()->budget = memory;
    out.sender.pending_counter()->on_over_limit = [weak_socket = std::weak_ptr<net::ClientSocket>(socket),
                                                   peer = peer_text] {
        log::warn(log_target::server_ws, "client exceeded its outbound limit - disconnecting",
                  {{"peer", peer}, {"limit_bytes", kOutboundByteLimit}});
        if (auto s = weak_socket.lock()) s->abort();
    };
    outbound = out.sender;
    context = ConnectionContext{connection_id, client_name, adoption_mode, outbound, reply_tx, &project_watches};
    context.session_scope = session_scope;
    context.memory = memory;
    context.large_builds = large_builds;
    context.writer_load = outbound.pending_counter();
    auto writer = ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), peer_text,
                                 [weak = weak_from_this()] {
                                     if (auto c = weak.lock()) c->notify();
                                 });
    auto closing = [](std::shared_ptr<std::shared_ptr<void>> holds,
                      asio::awaitable<void> writer) -> asio::awaitable<void> {
        co_await std::move(writer);
        holds->reset();
    };
    tasks_.spawn(executor, closing(writer_holds_, std::move(writer)), TaskScope::Work::request);

    auto [otx, orx] = make_queue<OutputItem>(kOutputQueueCapacity);
    output_tx = std::move(otx);
    output_rx = std::move(orx);
    forwarder_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    session_state = std::make_shared<ConnectionSessionState>(forwarder_count);
    auto weak = weak_from_this();
    session_state->set_wake([weak] {
        if (auto c = weak.lock()) c->notify();
    });
    start_lanes();

    reply_rx.set_on_push([weak] {
        if (auto c = weak.lock()) c->notify();
    });
    output_rx.set_on_push([weak] {
        if (auto c = weak.lock()) c->notify();
    });

    if (state->pushes) sources = state->pushes->subscribe();
    source_wake = [weak] {
        if (auto c = weak.lock()) {
            c->sources_quiet_ = false;
            c->wake_in_loop();
        }
    };

    if (!co_await send_first_messages()) co_return false;

    timing = state->liveness;
    auto now = Clock::now();
    reap_deadline = now + timing.reap_window;
    owner_deadline = now + timing.inactive_owner_window;
    next_ping = now + timing.ping_period;
    pong_stale = false;
    socket->set_pong_handler([weak] {
        if (auto c = weak.lock()) {
            ++c->pongs;
            c->notify();
        }
    });
    tasks_.spawn(executor, read_pump(socket, weak), TaskScope::Work::request);
    co_return true;
}

void ClientConnection::start_lanes() {
    // The lanes run beside the connection's loop, each a task of its own, on the context the
    // connection runs on (a strand of their own over it where that context has several threads).
    asio::any_io_executor main = executor;
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        main = strand->get_inner_executor();
    const LaneStart start{tasks_,   main,          state,  connection_id, client_name,
                          reply_tx, session_scope, memory, large_builds,  outbound.pending_counter()};
    auto [iotx, iorx] = make_queue<QueuedRequest>(0);
    io_lane = std::move(iotx);
    start_io_lane(start, std::move(iorx), io_lane_load);
    auto [stx, srx] = make_queue<QueuedRequest>(0);
    stream_lane = std::move(stx);
    start_stream_lane(start, std::move(srx), session_state, output_tx);
    auto [qtx, qrx] = make_queue<QueuedRequest>(0);
    request_lane = std::move(qtx);
    start_request_lane(start, std::move(qrx), outbound, adoption_mode);
}

asio::awaitable<void> read_pump(std::shared_ptr<net::ClientSocket> socket, std::weak_ptr<ClientConnection> weak) {
    while (true) {
        auto frame = co_await socket->read();
        bool terminal = frame.kind == net::InboundFrame::Kind::close || frame.kind == net::InboundFrame::Kind::error ||
                        frame.kind == net::InboundFrame::Kind::end;
        auto conn = weak.lock();
        if (conn && !conn->inbound.has_value()) {
            conn->inbound = std::move(frame);
            conn->wake_in_loop();  // this pump runs on the connection's own executor
            // Read again only once the loop has taken the frame.
            while (conn->inbound.has_value() && !terminal) {
                conn->reader_gate_.expires_at(Clock::time_point::max());
                co_await conn->reader_gate_.async_wait(asio::as_tuple(asio::use_awaitable));
                if (conn->reader_gate_.expiry() != Clock::time_point::max()) break;  // torn down
            }
        }
        if (terminal) co_return;
    }
}

ClientConnection::Turn ClientConnection::begin_turn(std::size_t start, std::size_t arm_count) const {
    Turn turn;
    turn.output_enabled = outbound.pending() < kOutboundPauseAt && outbound.pending_bytes() < link_pace_.window();
    turn.reap_enabled = forwarder_count->load() == 0;
    turn.now = Clock::now();
    turn.arm = start;
    // Quiet sources are not visited at all (a start among them starts at the first fixed arm,
    // where stepping past them would have come): the twenty-odd skipped arms were a third of
    // an idle turn.
    turn.arms = sources_quiet_ ? std::size_t{kFixedArms} : arm_count;
    if (turn.arm >= turn.arms) turn.arm = 0;
    return turn;
}

asio::awaitable<void> ClientConnection::serve() {
    std::minstd_rand rng(std::random_device{}());
    const std::size_t arm_count = kFixedArms + sources.size();
    while (true) {
        if (going_away_) co_return;
        // A busy loop allocates through a cache of its own, handed back once it is quiet.
        ThreadCache::in_use();
        refresh_streams();
        Turn turn = begin_turn(static_cast<std::size_t>(rng() % arm_count), arm_count);
        pace_output(turn.now);
        bool handled = false;
        Outcome outcome = Outcome::next;
        // Stepped, not taken modulo the count: a division per arm was a good part of a turn.
        for (std::size_t i = 0; i < turn.arms && !handled;
             ++i, turn.arm = turn.arm + 1 == turn.arms ? 0 : turn.arm + 1) {
            switch (turn.arm) {
                case kSocketArm:
                    if (pongs == 0 && !(inbound && reads_open())) break;
                    handled = true;
                    if (const auto served = inbound_in_loop()) {
                        outcome = *served;
                        break;
                    }
                    outcome = co_await handle_inbound();
                    break;
                case kOutputArm: handled = output_arm(turn, outcome); break;
                case kReplyArm: {
                    auto m = reply_rx.try_pop();
                    if (!m) break;
                    handled = true;
                    outcome = co_await handle_reply(std::move(*m));
                    break;
                }
                case kOwnerArm:
                case kReapArm:
                case kPingArm: handled = deadline_arm(turn, outcome); break;
                default: {
                    EventSource* src = source_arm(turn);
                    if (!src) break;
                    handled = true;
                    outcome = co_await src->handle(*this);
                }
            }
        }
        // A source whose push waits for room polls empty while there is none, and has something
        // again once there is: only a turn with room tells that every source is empty.
        // A turn that skipped them leaves the flag as it is: a wake-up during the turn has cleared it.
        if (!handled && turn.output_enabled && turn.arms == arm_count) sources_quiet_ = true;
        if (outcome == Outcome::end) co_return;
        if (handled) continue;
        if (notified_.exchange(false)) continue;
        if (const auto now = Clock::now(); now < echo_due_until_) {
            // A keystroke just went in and its echo is on its way: the loop stays awake for it
            // instead of sleeping and being woken a few microseconds later.
            co_await asio::post(executor, asio::use_awaitable);
            if (!echo_watch_.turned(now, Clock::now())) echo_due_until_ = {};
            continue;
        }
        arm_wake_timer(turn.reap_enabled);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            [this](auto handler) { idle_ = detail::make_waiter(std::move(handler)); }, asio::use_awaitable);
    }
}

bool ClientConnection::output_arm(const Turn& turn, Outcome& outcome) {
    if (!turn.output_enabled) return false;
    auto first = output_rx.try_pop();
    if (!first) {
        // The queue (ring replays) goes first, so a replay always precedes the live chunks that
        // follow it.
        if (auto due = output_steps_.due(turn.now); due > turn.now) {
            output_due_ = due;
            return false;
        }
        output_due_.reset();
        const bool handled = pump_streams(outcome, turn.now);
        if (handled) echo_out(turn.now);
        return handled;
    }
    std::vector<OutputItem> items;
    std::size_t bytes = first->bytes().size();
    items.push_back(std::move(*first));
    // Bounded in bytes too: the room was checked before this turn only.
    while (items.size() < kOutputBatchLimit && bytes < link_pace_.window()) {
        auto more = output_rx.try_pop();
        if (!more) break;
        bytes += more->bytes().size();
        items.push_back(std::move(*more));
    }
    outcome = deliver_output(std::move(items), false);
    echo_out(turn.now);
    return true;
}

bool ClientConnection::deadline_arm(const Turn& turn, Outcome& outcome) {
    switch (turn.arm) {
        case kOwnerArm:
            if (turn.now < owner_deadline) return false;
            on_owner_deadline();
            return true;
        case kReapArm:
            if (!turn.reap_enabled || turn.now < reap_deadline) return false;
            outcome = on_reap_deadline();
            return true;
        default:
            if (turn.now < next_ping) return false;
            outcome = on_ping_tick();
            return true;
    }
}

EventSource* ClientConnection::source_arm(const Turn& turn) {
    if (sources_quiet_) return nullptr;
    auto& src = *sources[turn.arm - kFixedArms];
    if (!src.poll(turn.output_enabled)) {
        src.arm(executor, source_wake);
        return nullptr;
    }
    sources_quiet_ = false;
    return &src;
}

void ClientConnection::arm_wake_timer(bool reap_enabled) {
    if (std::exchange(arm_before_sleep_, false))
        for (auto& s : streams_) arm_stream(*s);
    auto wake_at = std::min(owner_deadline, next_ping);
    if (reap_enabled) wake_at = std::min(wake_at, reap_deadline);
    if (output_due_) wake_at = std::min(wake_at, *output_due_);
    if (armed_at_ == wake_at) return;
    armed_at_ = wake_at;
    wake_timer_.expires_at(wake_at);
    wake_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->wake_in_loop();
    });
}

bool ClientConnection::reads_open() {
    // Requests in flight at their limit stop the reads (one answered wakes the loop), and so do
    // replies waiting for the writer (it wakes the loop as they drain): past its backlog limit
    // the client is cut, and every request read may add its answer. Only the budget needs a
    // wake-up asked for; the message in hand is held already, or one larger than the budget
    // would wait on itself.
    if (in_flight->full() || outbound.pending() >= kOutboundPauseAt) return false;
    if (memory->has_room_or_floor(kConnectionFloor, inbound ? inbound->hold.bytes() : 0)) return true;
    wake_on_room();
    return false;
}

void ClientConnection::wake_on_room() {
    // The requests in flight wake the loop as one is answered; the budget, once, as bytes come back.
    if (room_wake_armed_->exchange(true)) return;
    memory->when_room([weak = weak_from_this(), armed = room_wake_armed_] {
        armed->store(false);
        if (auto c = weak.lock()) c->notify();
    });
}

std::optional<Outcome> ClientConnection::inbound_in_loop() {
    // Decoded and served in this call, a keystroke takes no coroutine of its own: only a large
    // message (its slot) and a request the connection serves itself wait.
    if (!inbound || inbound->kind != net::InboundFrame::Kind::text || inbound->data.size() >= kLargeMessageBytes ||
        !reads_open())
        return std::nullopt;
    std::string text = std::move(inbound->data);
    auto ticket = in_flight->enter(std::move(inbound->hold));
    inbound.reset();
    reader_gate_.cancel();
    wire::ClientMessage message;
    if (const auto served = text_in_loop(text, message, ticket)) return *served;
    own_request_.emplace(QueuedRequest{std::move(message), std::move(ticket)});
    return std::nullopt;
}

asio::awaitable<Outcome> ClientConnection::handle_inbound() {
    if (own_request_) {
        QueuedRequest request = std::move(*own_request_);
        own_request_.reset();
        co_return co_await serve_on_connection(std::move(request.message));
    }
    if (pongs > 0 && (!inbound || !reads_open())) {
        pongs = 0;
        pong_tracker->record_pong();
        owner_deadline = Clock::now() + timing.inactive_owner_window;
        if (pong_stale) {
            pong_stale = false;
            log::info(log_target::server_ws, "ws: pong resumed - connection held through the stale window",
                      {{"peer", peer_text}, {"connection_id", connection_id}, {"client", client_field()}});
        }
        co_return Outcome::next;
    }
    net::InboundFrame frame = std::move(*inbound);
    inbound.reset();
    reader_gate_.cancel();
    switch (frame.kind) {
        case net::InboundFrame::Kind::text: {
            auto ticket = in_flight->enter(std::move(frame.hold));
            co_return co_await handle_text(std::move(frame.data), std::move(ticket));
        }
        case net::InboundFrame::Kind::binary:
            log::debug(log_target::server_ws, "ignoring unexpected Binary WebSocket frame", {{"peer", peer_text}});
            co_return Outcome::next;
        case net::InboundFrame::Kind::ping: co_return Outcome::next;
        case net::InboundFrame::Kind::too_large: {
            const auto type = rpc::leading_message_type(frame.data);
            auto refusal = type ? size_refusal(*type, frame.size) : std::nullopt;
            send_server_message(outbound, error_message(refusal.value_or("message too large")));
            co_return Outcome::next;
        }
        case net::InboundFrame::Kind::close:
            if (frame.close_code) {
                log::info(log_target::server_ws, "ws: client sent Close frame",
                          {{"peer", peer_text},
                           {"connection_id", connection_id},
                           {"client", client_field()},
                           {"code", *frame.close_code},
                           {"reason", frame.close_reason}});
            } else {
                log::info(log_target::server_ws, "ws: client closed without a Close frame",
                          {{"peer", peer_text}, {"connection_id", connection_id}, {"client", client_field()}});
            }
            co_return Outcome::end;
        case net::InboundFrame::Kind::error:
            log::info(log_target::server_ws, "ws: WebSocket receive error - closing connection",
                      {{"peer", peer_text},
                       {"connection_id", connection_id},
                       {"client", client_field()},
                       {"error", frame.error}});
            co_return Outcome::end;
        case net::InboundFrame::Kind::end: co_return Outcome::end;
    }
    co_return Outcome::next;
}

asio::awaitable<Outcome> ClientConnection::handle_text(std::string text, RequestTicket ticket) {
    if (refused_before_decode(text)) co_return Outcome::next;
    // Only a large message waits for a slot.
    std::optional<LargeMessageSlot> slot;
    if (text.size() >= kLargeMessageBytes) {
        auto held = co_await acquire_large_message_slot(text.size());
        slot.emplace(std::move(held));
    }
    wire::ClientMessage message;
    const bool decoded = decode_text(text, message);
    slot.reset();
    if (!decoded) co_return Outcome::next;
    co_return co_await route(std::move(message), std::move(ticket));
}

std::optional<Outcome> ClientConnection::text_in_loop(std::string& text, wire::ClientMessage& message,
                                                      RequestTicket& ticket) {
    if (refused_before_decode(text) || !decode_text(text, message)) return Outcome::next;
    return route_in_loop(message, ticket);
}

bool ClientConnection::refused_before_decode(std::string& text) {
    // A message that names a kind it is too large for is refused before it is decoded (a
    // connection that could not tell from its head, a tunnel one, has read it whole).
    if (text.size() <= kLargeMessageBytes / 16) return false;
    const auto type = rpc::message_type(text);
    auto refusal = type ? size_refusal(*type, text.size()) : std::nullopt;
    if (!refusal) return false;
    std::string().swap(text);
    send_server_message(outbound, error_message(std::move(*refusal)));
    return true;
}

std::optional<std::string> ClientConnection::size_refusal(std::string_view type, std::uint64_t size) const {
    if (session_scope)
        if (auto refusal = scoped_message_limits().refusal(type, size)) return refusal;
    return state->handlers ? state->handlers->limits().refusal(type, size) : std::nullopt;
}

bool ClientConnection::decode_text(std::string& text, wire::ClientMessage& message) {
    // A type this build has no kind for (a typo, a newer client's request) gets no answer, only a
    // line in the log. The decode unescapes the text where it stands, so a type that may be such
    // is kept first, as it was sent.
    std::string type_token;
    if (const auto plain = rpc::leading_message_type(text);
        !plain || wire::parse_client_message_tag(*plain) == K::Unknown)
        type_token = rpc::message_type_token(text).value_or("");
    std::optional<std::string> failure;
    try {
        message = decode_client_message_in_place(text);
    } catch (const std::exception& e) {
        failure = std::string("invalid message: ") + e.what();
    }
    if (!failure && message.kind() == K::Unknown) {
        constexpr std::string_view said = "ws: ignoring client message of unknown type";
        const std::string type = type_text(type_token);
        if (const auto nearest = nearest_kind(type))
            log::warn(log_target::server, said,
                      {{"type", type}, {"peer", peer_text}, {"client", client_field()}, {"did_you_mean", *nearest}});
        else
            log::warn(log_target::server, said, {{"type", type}, {"peer", peer_text}, {"client", client_field()}});
    }
    std::string().swap(text);  // the decoded message holds what is needed
    if (failure) {
        send_server_message(outbound, error_message(std::move(*failure)));
        return false;
    }
    auto now = Clock::now();
    reap_deadline = now + timing.reap_window;
    owner_deadline = now + timing.inactive_owner_window;
    return true;
}

asio::awaitable<Outcome> ClientConnection::route(wire::ClientMessage message, RequestTicket ticket) {
    if (const auto routed = route_in_loop(message, ticket)) co_return *routed;
    co_return co_await serve_on_connection(std::move(message));
}

std::optional<Outcome> ClientConnection::route_in_loop(wire::ClientMessage& message, RequestTicket& ticket) {
    const auto to_lane = [&message, &ticket](const QueueSender<QueuedRequest>& lane) {
        QueuedRequest queued{std::move(message), std::move(ticket)};
        return lane.try_push(queued) == PushStatus::ok ? Outcome::next : Outcome::end;
    };
    const auto kind = message.kind();
    if (session_scope) {
        if (!session_token_permits(message, *session_scope)) {
            send_server_message(outbound, error_message(std::string(kNotPermittedForSessionToken)));
            return Outcome::next;
        }
        if (auto refused = scoped_write_refusal(message, *session_scope, *client_endpoint(*state).scoped_writes)) {
            send_server_message(outbound, *refused);
            return Outcome::next;
        }
    }
    const auto lane = rpc::lane_of(kind);
    if (lane == rpc::Lane::connection) return std::nullopt;
    if (adoption_mode) return to_lane(request_lane);
    if (lane == rpc::Lane::input)
        if (const auto served = input_in_loop(message)) return *served;
    switch (lane) {
        case rpc::Lane::stream: return to_lane(stream_lane);
        case rpc::Lane::input: io_lane_load->fetch_add(1); return to_lane(io_lane);
        case rpc::Lane::offloop:
            if (wire::client_message_flushes_output(kind)) flush_output_queue();
            serve_in_task(std::move(message), std::move(ticket));
            return Outcome::next;
        case rpc::Lane::own_task: serve_in_task(std::move(message), std::move(ticket)); return Outcome::next;
        case rpc::Lane::request:
        case rpc::Lane::connection: break;
    }
    return to_lane(request_lane);
}

asio::awaitable<Outcome> ClientConnection::serve_on_connection(wire::ClientMessage message) {
    std::optional<std::string> failure;
    try {
        co_await handle_client_message(state, context, std::move(message));
    } catch (const Error& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) send_server_message(outbound, error_message(std::move(*failure)));
    co_return Outcome::next;
}

void ClientConnection::serve_in_task(wire::ClientMessage message, RequestTicket ticket) {
    ConnectionContext ctx{connection_id, client_name, false, outbound, reply_tx};
    ctx.session_scope = session_scope;
    ctx.memory = memory;
    ctx.large_builds = large_builds;
    ctx.writer_load = outbound.pending_counter();
    if (wire::client_message_edits_session_record(message.kind()))
        if (const auto session = wire::client_message_target_id(message)) {
            auto turn = edit_order.take(executor, *session);
            rpc::serve_in_turn(tasks_, executor, state, std::move(ctx), std::move(message), std::move(turn),
                               std::move(ticket));
            return;
        }
    rpc::serve_in_task(tasks_, executor, state, std::move(ctx), std::move(message), std::move(ticket));
}

std::optional<Outcome> ClientConnection::input_in_loop(wire::ClientMessage& message) {
    // In order with what the lane holds: served here only while it holds nothing and its replies
    // have gone out.
    if (io_lane_load->load() != 0 || reply_rx.size() != 0 || !state->handlers) return std::nullopt;
    auto replies = state->handlers->serve_in_loop(context, message);
    if (!replies) return std::nullopt;
    watch_for_echo(Clock::now());
    // Sent as the lane's replies would be; the reply queue is this loop's own, so no waiting on it.
    for (auto& m : *replies)
        if (send_server_message(outbound, m)) return Outcome::end;
    return Outcome::next;
}

asio::awaitable<Outcome> ClientConnection::handle_reply(wire::ServerMessage message) {
    if (const auto* h = message.get_if<wire::server_message::SessionHistory>(); h && h->last_seq > 0) {
        auto& mark = history_high_water[h->session_id];
        mark = std::max(mark, h->last_seq);
    }
    co_return send_server_message(outbound, message) ? Outcome::end : Outcome::next;
}

Outcome ClientConnection::on_ping_tick() {
    // Missed ticks are made up one by one on the same 15 s grid.
    next_ping += timing.ping_period;
    if (pong_tracker->gap_exceeds(timing.stale_threshold) && !pong_stale) {
        pong_stale = true;
        log::warn(log_target::server_ws,
                  "ws: pong gap exceeds threshold - connection stale, holding (drops are TCP's job)",
                  {{"peer", peer_text},
                   {"connection_id", connection_id},
                   {"client", client_field()},
                   {"gap_secs", secs(pong_tracker->gap())},
                   {"stall_secs", pong_tracker->stall_since_pong()},
                   {"attached_sessions", forwarder_count->load()}});
    }
    if (outbound.queue_ws_message(net::WsMessage::ping())) {
        log::debug(log_target::server_ws, "ws: ping send failed - writer gone, dropping connection",
                   {{"peer", peer_text}});
        return Outcome::end;
    }
    return Outcome::next;
}

void ClientConnection::on_owner_deadline() {
    if (pong_tracker->gap_exceeds(timing.inactive_owner_window))
        tasks_.spawn(executor, release_inactive_owner_claims(state->pushes, connection_id), TaskScope::Work::request);
    owner_deadline = Clock::now() + timing.inactive_owner_window;
}

Outcome ClientConnection::on_reap_deadline() {
    if (pong_tracker->gap_exceeds(timing.stale_threshold)) {
        log::info(log_target::server_ws, "ws: reaping zombie connection (no sessions, no pongs)",
                  {{"peer", peer_text},
                   {"connection_id", connection_id},
                   {"client", client_field()},
                   {"gap_secs", secs(pong_tracker->gap())}});
        return Outcome::end;
    }
    reap_deadline = Clock::now() + timing.reap_window;
    return Outcome::next;
}

asio::awaitable<void> ClientConnection::tear_down() {
    // The lanes finish the message in hand and take no other.
    tasks_.close();
    io_lane.reset();
    stream_lane.reset();
    request_lane.reset();

    const auto released = co_await release_claims(state->pushes, connection_id);
    if (released)
        log::info(log_target::server_ws, "released stale session claims on disconnect",
                  {{"peer", peer_text}, {"connection_id", connection_id}, {"released_count", released}});

    if (session_state) {
        auto [forwarders, attached] = session_state->close();
        // A remote subscription's sink refuses the next chunk once aborted, which ends it on the node.
        for (auto& [session, handle] : forwarders)
            if (handle.abort) handle.abort();
        streams_.clear();
        if (state->pushes)
            for (const auto& id : attached)
                for (const auto& detach : state->pushes->detaches()) detach(id);
    }

    for (auto& [id, watch] : project_watches) {
        if (watch.watcher.abort) watch.watcher.abort();
        if (watch.unwatch_remote) watch.unwatch_remote();
    }
    project_watches.clear();

    if (registered) client_endpoint(*state).clients->unregister_client(connection_id);
    log::info(log_target::server_ws, "client disconnected", {{"peer", peer_text}});

    for (auto& src : sources) src->disarm();
    sources.clear();
    output_rx.close();
    output_tx.reset();
    context = ConnectionContext{};
    reply_rx.close();
    reply_tx.reset();
    outbound.reset();
    reader_gate_.expires_at(Clock::time_point::min());
    reader_gate_.cancel();
    wake_timer_.cancel();
    idle_.reset();
}

}  // namespace velk::rpc
