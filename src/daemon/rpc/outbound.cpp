#include "daemon/rpc/outbound.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::rpc {

namespace {

bool is_output_frame(const net::WsMessage& m) {
    return m.kind == net::WsKind::binary && m.size() > 0 && m.first_byte() == kOutputFrameType;
}
bool is_data(const net::WsMessage& m) { return m.kind == net::WsKind::text || m.kind == net::WsKind::binary; }
// Messages the writer hands the socket at most in one call.
constexpr std::size_t kSendTogether = 8;
}  // namespace

SendStatus OutboundSender::queue_ws_message(net::WsMessage message, bool wake_writer, MemoryHold room) const {
    const bool output = is_output_frame(message);
    return queue(OutboundItem{output, std::move(message), false, std::move(room)}, wake_writer);
}

SendStatus OutboundSender::send_ws_message(net::WsMessage message, net::ClientSocket& socket, bool wake_writer) const {
    const bool output = is_output_frame(message);
    auto* now = is_data(message) ? &socket : nullptr;
    return queue(OutboundItem{output, std::move(message)}, wake_writer, now);
}

SendStatus OutboundSender::push_ws_text(net::WsMessage text) const {
    if (auto err = queue(OutboundItem{false, std::move(text), true})) return "websocket send error: " + *err;
    return std::nullopt;
}

SendStatus OutboundSender::queue(OutboundItem item, bool wake_writer, net::ClientSocket* now) const {
    if (!tx_) return std::string("ws writer task closed");
    const std::uint64_t size = item.message.size();
    // Sent whole, it never waited; sent in part, it is queued first, and the writer's write of
    // it finishes it.
    bool sent = false;
    const auto send_now = [now, &sent](OutboundItem& waiting) {
        const net::WsMessage* message = &waiting.message;
        return sent = now && now->send_now(std::span(&message, 1)) == 1;
    };
    // Held by the item until it is written or dropped, whichever way it goes. What has no room
    // of its own was let in by the room the connection had: it is made, and counted.
    if (!item.held && pending_->budget) item.held = MemoryHold(pending_->budget, 0);
    item.held.resize(size);
    if (tx_.try_take_or_push(item, send_now, wake_writer) != PushStatus::ok)
        return std::string("ws writer task closed");
    if (sent) return std::nullopt;
    pending_->bytes.fetch_add(size, std::memory_order_relaxed);
    pending_->items.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

SendStatus OutboundSender::send_ws_text(std::string text, MemoryHold room) const {
    if (auto err = queue_ws_message(net::WsMessage::text(std::move(text)), true, std::move(room)))
        return "websocket send error: " + *err;
    return std::nullopt;
}

std::size_t WriterBacklog::push(OutboundItem item) {
    if (item.is_output_frame) ++output_frames_;
    if (item.is_push) ++pushes_;
    items_.push_back(std::move(item));
    std::size_t shed = 0;
    // Session output goes first (the client replays it from the ring), then pushed events (the
    // client lists again); a reply is never dropped here.
    while (over_limit() && (output_frames_ > 0 || pushes_ > 0)) {
        const bool output = output_frames_ > 0;
        auto victim = items_.begin();
        while (output ? !victim->is_output_frame : !victim->is_push) ++victim;
        if (output) {
            --output_frames_;
        } else {
            --pushes_;
            ++shed_pushes_;
        }
        shed_bytes_ += victim->message.size();
        items_.erase(victim);
        ++shed;
    }
    return shed;
}

std::optional<OutboundItem> WriterBacklog::pop() {
    if (items_.empty()) return std::nullopt;
    OutboundItem item = std::move(items_.front());
    items_.pop_front();
    if (item.is_output_frame) --output_frames_;
    if (item.is_push) --pushes_;
    return item;
}

Outbound make_outbound() {
    auto [tx, rx] = make_queue<OutboundItem>(0);
    // An idle writer sends what the connection's loop queues at once, on the loop's own turn.
    rx.resume_in_push();
    return {OutboundSender(std::move(tx), std::make_shared<OutboundLoad>()), std::move(rx)};
}

boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<net::ClientSocket> socket,
                                            QueueReceiver<OutboundItem> receiver, std::shared_ptr<OutboundLoad> pending,
                                            std::string peer, std::function<void()> on_drained) {
    auto take = [&](std::uint64_t n, std::uint64_t bytes) {
        auto before = pending->items.fetch_sub(n, std::memory_order_relaxed);
        auto bytes_before = pending->bytes.fetch_sub(bytes, std::memory_order_relaxed);
        bool items_drained = before >= kOutboundPauseAt && before - n < kOutboundPauseAt;
        const auto window = pending->output_window.load(std::memory_order_relaxed);
        bool bytes_drained = bytes_before >= window && bytes_before - bytes < window;
        if (on_drained && (items_drained || bytes_drained)) on_drained();
    };
    WriterBacklog backlog;
    std::vector<const net::WsMessage*> batch;
    bool shedding_pushes = false;
    std::optional<OutboundItem> next;
    std::optional<std::string> err;
    while (true) {
        // What was written lets go of its hold now, not when the next message comes.
        next.reset();
        if (backlog.empty()) {
            shedding_pushes = false;
            next = co_await receiver.pop();
            if (!next) break;
            backlog.push(std::move(*next));
        }
        while (!backlog.over_limit() && (next = receiver.try_pop())) {
            std::size_t shed = backlog.push(std::move(*next));
            if (shed) take(shed, backlog.take_shed_bytes());
        }
        if (backlog.over_limit()) {
            // Only replies are left to drop: the client is told by the disconnect, and lists
            // again, rather than waiting for an answer that never comes.
            log::warn(log_target::server_ws, "client exceeded its outbound limit - disconnecting",
                      {{"peer", peer}, {"limit_items", kWriterBacklogLimit}});
            socket->abort();
            break;
        }
        if (auto dropped = backlog.take_shed_pushes(); dropped && !shedding_pushes) {
            shedding_pushes = true;
            log::warn(log_target::server_ws, "client fell behind - dropping the oldest pushed events",
                      {{"peer", peer}, {"dropped", dropped}});
        }
        next = backlog.pop();
        if (is_data(next->message) && !backlog.empty()) {
            // What waits leaves together, in one call to the socket, when the socket has room.
            batch.assign(1, &next->message);
            for (const auto& item : backlog.items()) {
                if (!is_data(item.message) || batch.size() == kSendTogether) break;
                batch.push_back(&item.message);
            }
            const std::size_t whole = batch.size() > 1 ? socket->send_now(batch) : 0;
            for (std::size_t i = 0; i < whole; ++i) {
                take(1, next->message.size());
                if (i + 1 < whole || whole < batch.size()) next = backlog.pop();
            }
            if (whole == batch.size()) continue;
        }
        const std::size_t size = next->message.size();
        err = co_await socket->write(std::move(next->message));
        take(1, size);
        if (err) {
            log::debug(log_target::server_ws, "ws writer: send error; closing socket",
                       {{"peer", peer}, {"error", *err}});
            break;
        }
    }
    pending->ended.store(true);
    receiver.close();
    co_await socket->close();
}

}  // namespace velk::rpc
