#include "daemon/rpc/outbound.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::rpc {

namespace {

bool is_output_frame(const net::WsMessage& m) {
    return m.kind == net::WsKind::binary && m.size() > 0 && m.first_byte() == kOutputFrameType;
}
}  // namespace

SendStatus OutboundSender::queue_ws_message(net::WsMessage message) const {
    if (!tx_) return std::string("ws writer task closed");
    const std::uint64_t size = message.size();
    OutboundItem item{is_output_frame(message), std::move(message)};
    if (pending_->over_limit.load(std::memory_order_relaxed)) return std::string("ws writer task closed");
    const auto waiting = pending_->bytes.load(std::memory_order_relaxed);
    if (waiting > 0 && waiting + size > kOutboundByteLimit) {
        if (item.is_output_frame) {
            // A client this far behind loses session output first; it replays from the ring.
            pending_->shed_output.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (!pending_->over_limit.exchange(true) && pending_->on_over_limit) pending_->on_over_limit();
        return std::string("ws writer task closed");
    }
    if (tx_.try_push(item) != PushStatus::ok) return std::string("ws writer task closed");
    pending_->bytes.fetch_add(size, std::memory_order_relaxed);
    pending_->items.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

SendStatus OutboundSender::send_ws_text(std::string text) const {
    if (auto err = queue_ws_message(net::WsMessage::text(std::move(text)))) return "websocket send error: " + *err;
    return std::nullopt;
}

SendStatus OutboundSender::send_ws_text(std::shared_ptr<const std::string> text) const {
    if (auto err = queue_ws_message(net::WsMessage::text(std::move(text)))) return "websocket send error: " + *err;
    return std::nullopt;
}

std::size_t WriterBacklog::push(OutboundItem item) {
    if (item.is_output_frame) ++output_frames_;
    items_.push_back(std::move(item));
    std::size_t shed = 0;
    while (items_.size() > kWriterBacklogLimit) {
        auto victim = items_.begin();
        if (output_frames_ > 0) {
            while (!victim->is_output_frame) ++victim;
            --output_frames_;
        } else if (victim->is_output_frame) {
            --output_frames_;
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
    return item;
}

Outbound make_outbound() {
    auto [tx, rx] = make_queue<OutboundItem>(0);
    // An idle writer sends what the connection's loop queues at once, on the loop's own turn.
    rx.resume_in_push();
    return {OutboundSender(std::move(tx), std::make_shared<OutboundLoad>()), std::move(rx)};
}

boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<net::ClientSocket> socket,
                                            QueueReceiver<OutboundItem> receiver,
                                            std::shared_ptr<OutboundLoad> pending,
                                            std::string peer, std::function<void()> on_drained) {
    auto take = [&](std::uint64_t n, std::uint64_t bytes) {
        auto before = pending->items.fetch_sub(n, std::memory_order_relaxed);
        auto bytes_before = pending->bytes.fetch_sub(bytes, std::memory_order_relaxed);
        bool items_drained = before >= kOutboundPauseAt && before - n < kOutboundPauseAt;
        bool bytes_drained = bytes_before >= kOutboundBytePauseAt && bytes_before - bytes < kOutboundBytePauseAt;
        if (on_drained && (items_drained || bytes_drained)) on_drained();
    };
    WriterBacklog backlog;
    std::optional<OutboundItem> next;
    std::optional<std::string> err;
    while (true) {
        if (backlog.empty()) {
            next = co_await receiver.pop();
            if (!next) break;
            backlog.push(std::move(*next));
        }
        for (next = receiver.try_pop(); next; next = receiver.try_pop()) {
            std::size_t shed = backlog.push(std::move(*next));
            if (shed) take(shed, backlog.take_shed_bytes());
        }
        next = backlog.pop();
        err = co_await socket->write(next->message);
        take(1, next->message.size());
        if (err) {
            log::debug(log_target::server_ws, "ws writer: send error; closing socket",
                       {{"peer", peer}, {"error", *err}});
            break;
        }
    }
    receiver.close();
    co_await socket->close();
}

}  // namespace velk::rpc
