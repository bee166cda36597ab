#include "daemon/rpc/outbound.hpp"

#include "daemon/core/log.hpp"

namespace velk::server {

namespace {
constexpr std::string_view kTarget = "velk_daemon::rpc";

bool is_output_frame(const WsMessage& m) {
    auto d = m.data();
    return m.kind == WsKind::binary && !d.empty() && static_cast<std::uint8_t>(d[0]) == kOutputFrameType;
}
}  // namespace

SendStatus OutboundSender::queue_ws_message(WsMessage message) const {
    if (!tx_) return std::string("ws writer task closed");
    OutboundItem item{is_output_frame(message), std::move(message)};
    if (tx_.try_push(item) != PushStatus::ok) return std::string("ws writer task closed");
    pending_->fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

SendStatus OutboundSender::send_ws_text(std::string text) const {
    if (auto err = queue_ws_message(WsMessage::text(std::move(text)))) return "websocket send error: " + *err;
    return std::nullopt;
}

SendStatus OutboundSender::send_ws_text(std::shared_ptr<const std::string> text) const {
    if (auto err = queue_ws_message(WsMessage::text(std::move(text)))) return "websocket send error: " + *err;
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
    return {OutboundSender(std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)), std::move(rx)};
}

boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<ClientSocket> socket,
                                            QueueReceiver<OutboundItem> receiver,
                                            std::shared_ptr<std::atomic<std::uint64_t>> pending,
                                            std::string peer, std::function<void()> on_drained) {
    auto take = [&](std::uint64_t n) {
        auto before = pending->fetch_sub(n, std::memory_order_relaxed);
        if (on_drained && before >= kOutboundPauseAt && before - n < kOutboundPauseAt) on_drained();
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
            if (shed) take(shed);
        }
        next = backlog.pop();
        take(1);
        err = co_await socket->write(next->message);
        if (err) {
            log::debug(kTarget, "ws writer: send error; closing socket", {{"peer", peer}, {"error", *err}});
            break;
        }
    }
    receiver.close();
    co_await socket->close();
}

}  // namespace velk::server
