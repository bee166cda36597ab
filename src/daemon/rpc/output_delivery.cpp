// Session output on its way to the client: control lines, history filtering and merging.
#include "daemon/rpc/output_delivery.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

namespace sm = wire::server_message;

namespace {

// Chunks one session's stream may move in one turn of the loop, and bytes (at most what may still
// wait for the client): the loop checks for room before a turn only, so a client that does not
// read holds no more than this past the point where its output pauses.
constexpr std::size_t kStreamPollRoom = 256;

// The status line's session-end rule. Only the session's end ends its delivery: a
// structured session's agent process ends with each turn of the backends that run one process a
// turn, or when it fails, and the session takes its next turn all the same (SessionCompleted
// reaches the client and the output goes on, a replayed one included). False when the line tells
// the client nothing new: an end it was told already.
bool apply_status_line(std::string_view text, ConnectionSessionState& st, const ClientPushes* pushes,
                       const std::string& connection) {
    std::optional<wire::ServerMessage> m;
    try {
        m = decode_server_message(text);
    } catch (const std::exception&) {
        return true;
    }
    std::optional<Uuid> session;
    if (const auto* k = m->get_if<sm::SessionKilled>()) session = k->session_id;
    if (!session) return true;
    const bool news = st.end_stream(*session);
    return news && (!pushes || pushes->stream_end_is_news(connection, text));
}

}  // namespace

namespace {

// Neighbouring output of one session on its way into one `Output` frame: the chunks stay shared
// with the session's other readers, and the frame is written from them directly.
struct MergedOutput {
    Uuid session_id;
    std::uint64_t seq = 0;
    std::size_t size = 0;
    std::vector<std::shared_ptr<const std::string>> pieces;

    explicit MergedOutput(OutputItem& item) : session_id(item.session_id), seq(item.seq) { add(item); }

    void add(OutputItem& item) {
        auto piece = item.shared ? std::move(item.shared) : std::make_shared<const std::string>(std::move(item.data));
        size += piece->size();
        pieces.push_back(std::move(piece));
        seq = std::max(seq, item.seq);
    }

    SendStatus send(const OutboundSender& outbound, net::ClientSocket& socket) {
        // The frame's header alone: the bytes follow from the pieces. An idle writer's socket
        // takes it at once (a keystroke's echo): no turn of the writer.
        std::string head = encode_output_frame(session_id, seq, {});
        if (auto err =
                outbound.send_ws_message(net::WsMessage::binary(std::move(head), std::move(pieces)), socket, false))
            return "websocket send error: " + *err;
        return std::nullopt;
    }
};

}  // namespace

Outcome ClientConnection::deliver_output(std::vector<OutputItem> items, bool flush_mode) {
    const bool single = items.size() == 1 && !flush_mode;
    // The frames are queued without waking the writer, which then takes them all at once.
    struct WakeWriter {
        const OutboundSender& outbound;
        ~WakeWriter() { outbound.wake_writer(); }
    } wake_writer{outbound};
    std::optional<MergedOutput> pending;
    bool failed = false;

    auto flush = [&]() -> bool {
        if (!pending) return true;
        auto err = pending->send(outbound, *socket);
        pending.reset();
        return !err;
    };

    for (std::size_t i = 0; i < items.size() && !failed; ++i) {
        auto& item = items[i];
        std::string_view data = item.bytes();
        if (data.size() >= kResizeMarker.size() && data.starts_with(kResizeMarker)) {
            if (!flush()) {
                failed = true;
                break;
            }
            auto marker = parse_resize_marker(data);
            if (!marker) continue;
            if (send_server_message(outbound, sm::PtyResizeBoundary{item.session_id, item.seq, marker->cols,
                                                                    marker->rows, marker->request_id})) {
                if (single) {
                    log::warn(log_target::server_ws, "ws: resize boundary send failed; dropping connection",
                              {{"peer", peer_text}});
                    return Outcome::end;
                }
                failed = true;
            }
            continue;
        }
        if (data.size() >= kStatusPrefix.size() && data.starts_with(kStatusPrefix)) {
            if (!flush()) {
                failed = true;
                break;
            }
            auto text = data.substr(kStatusPrefix.size());
            if (!apply_status_line(text, *session_state, state->pushes.get(), connection_id)) continue;
            if (outbound.send_ws_text(std::string(text))) {
                if (single) {
                    log::warn(log_target::server_ws, "ws: output control send failed; dropping connection",
                              {{"peer", peer_text}});
                    return Outcome::end;
                }
                failed = true;
            }
            continue;
        }
        if (item.seq != 0) {
            auto it = history_high_water.find(item.session_id);
            if (it != history_high_water.end() && it->second >= item.seq) continue;
        }
        if (pending && pending->session_id == item.session_id && pending->size + data.size() <= kMaxMergedOutput) {
            pending->add(item);
            continue;
        }
        if (!flush()) {
            failed = true;
            break;
        }
        pending.emplace(item);
    }
    if (flush_mode) {
        flush();
        return Outcome::next;
    }
    if (failed) {
        log::warn(log_target::server_ws, "ws: output batch send failed; dropping connection", {{"peer", peer_text}});
        return Outcome::end;
    }
    if (!flush()) {
        log::warn(log_target::server_ws, "ws: output send failed; dropping connection", {{"peer", peer_text}});
        return Outcome::end;
    }
    return Outcome::next;
}

void ClientConnection::refresh_streams() {
    const auto version = session_state->streams_version();
    if (version == streams_version_) return;
    streams_version_ = version;
    streams_ = session_state->running_streams();
}

const std::function<void()>& ClientConnection::stream_wake() {
    // Made once: a loop that stays awake polls an idle stream many times.
    if (!stream_wake_)
        stream_wake_ = [weak = weak_from_this()] {
            if (auto c = weak.lock()) c->stream_woke();
        };
    return stream_wake_;
}

bool ClientConnection::pump_streams(Outcome& outcome, std::chrono::steady_clock::time_point now) {
    if (streams_.empty()) return false;
    std::vector<OutputItem> items;
    std::vector<wire::ServerMessage> notices;
    bool moved = false;
    const auto window = link_pace_.window();
    const auto waiting = outbound.pending_bytes();
    const PollRoom room{kStreamPollRoom, static_cast<std::size_t>(window > waiting ? window - waiting : 1),
                        link_pace_.slow_rate()};
    for (std::size_t i = 0; i < streams_.size();) {
        switch (streams_[i]->poll(items, room, notices)) {
            case OutputStream::Poll::ended: streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i)); continue;
            case OutputStream::Poll::moved: moved = true; break;
            case OutputStream::Poll::idle:
                if (now < echo_due_until_) {
                    arm_before_sleep_ = true;
                    break;
                }
                arm_stream(*streams_[i]);
                break;
        }
        ++i;
    }
    // Best effort, as any push: a client too far behind to take a notice learns of the lag anyway.
    for (auto& notice : notices) send_server_message(outbound, notice);
    if (!items.empty()) {
        std::size_t bytes = 0;
        for (const auto& item : items) bytes += item.bytes().size();
        outcome = deliver_output(std::move(items), false);
        output_steps_.sent(bytes, now);
    }
    return moved || !notices.empty();
}

void ClientConnection::arm_stream(OutputStream& stream) { stream.arm(executor, stream_wake()); }

void ClientConnection::pace_output(std::chrono::steady_clock::time_point now) {
    if (forwarder_count->load(std::memory_order_relaxed) == 0) return;
    link_pace_.sample(*socket, now);
    // The writer wakes the loop once what waits falls below it.
    outbound.pending_counter()->output_window.store(link_pace_.window(), std::memory_order_relaxed);
}

void ClientConnection::watch_for_echo(std::chrono::steady_clock::time_point now) {
    // The loop polls its streams until the echo is out, so the wake-ups armed before the keystroke
    // are taken back: the echo's send then costs the session's reader no wake-up of this loop,
    // and this loop no turn for it once it has sent the echo.
    echo_due_until_ = echo_watch_.keystroke(now);
    if (echo_due_until_ <= now) return;
    for (auto& s : streams_) s->disarm();
    arm_before_sleep_ = true;
}

void ClientConnection::echo_out(std::chrono::steady_clock::time_point now) {
    echo_due_until_ = {};
    echo_watch_.output(now);
}

void ClientConnection::stream_woke() {
    // A stream armed before a keystroke still sends its wake-up once the loop, awake for the
    // echo, has taken the output: an idle loop then only arms its streams again.
    if (idle_ && std::none_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->ready(); })) {
        for (auto& s : streams_) arm_stream(*s);
        return;
    }
    wake_in_loop();
}

void ClientConnection::flush_output_queue() {
    std::vector<OutputItem> items;
    while (auto item = output_rx.try_pop()) items.push_back(std::move(*item));
    if (!items.empty()) deliver_output(std::move(items), true);
}

}  // namespace velk::rpc
