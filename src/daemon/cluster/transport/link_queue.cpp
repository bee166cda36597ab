#include "daemon/cluster/transport/link_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/transport/send_class.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {
std::size_t room() { return test_hooks::peer_queue_capacity().value_or(kPeerQueueCapacity); }
}  // namespace

LinkQueue::LinkQueue(const asio::any_io_executor& executor)
    : main(executor, room()), output(executor, room()), ready_(executor, 1) {}

Enqueued LinkQueue::try_push(PeerFrame frame, bool out) {
    if (closed_) return Enqueued::closed;
    auto& ch = channel(out);
    if (!ch.try_send(boost::system::error_code{}, std::move(frame))) return closed_ ? Enqueued::closed : Enqueued::full;
    return landed();
}

void LinkQueue::beat(std::chrono::seconds period) {
    if (finishing_) return;
    PeerFrame heartbeat;
    heartbeat.control = true;
    heartbeat.beat_period = period;
    try_push(std::move(heartbeat), false);
}

// A close that began while the frame went in may have emptied the queue before it, or the
// writer may have ended: the frame is dropped here then, or it would stay unreported until the
// close, or for as long as anything holds the queue.
Enqueued LinkQueue::landed() {
    if (closed_ || ended_)
        drop_queued();
    else
        wake();
    return Enqueued::queued;
}

void LinkQueue::drop_queued() {
    const auto drop = [](boost::system::error_code, PeerFrame) {};
    for (auto* ch : {&main, &output})
        while (ch->try_receive(drop)) {
        }
}

asio::awaitable<Enqueued> LinkQueue::push_within(PeerFrame frame, bool out, std::chrono::steady_clock::duration wait) {
    if (closed_) co_return Enqueued::closed;
    auto& ch = channel(out);
    if (ch.try_send(boost::system::error_code{}, frame)) co_return landed();
    asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
    auto first =
        co_await (ch.async_send(boost::system::error_code{}, std::move(frame), asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return Enqueued::timed_out;
    if (std::get<0>(std::get<0>(first))) co_return Enqueued::closed;
    co_return landed();
}

asio::awaitable<bool> LinkQueue::push_waiting(PeerFrame frame, bool out) {
    if (closed_) co_return false;
    auto& ch = channel(out);
    auto [ec] =
        co_await ch.async_send(boost::system::error_code{}, std::move(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    landed();
    co_return true;
}

asio::awaitable<std::optional<PeerFrame>> LinkQueue::next(std::function<void()> drained) {
    for (;;) {
        std::optional<PeerFrame> frame;
        auto take = [&](boost::system::error_code ec, PeerFrame f) {
            if (!ec) frame = std::move(f);
        };
        if (main.try_receive(take) || output.try_receive(take)) {
            // Once the queue is closed what is left is dropped, not written to a connection that
            // is ending: its receipt then says for sure that it never went out.
            if (frame && !closed_) co_return frame;
            continue;
        }
        if (closed_) co_return std::nullopt;
        if (finishing_) {
            // The connection ends once the far end has read it to its end, seconds later maybe:
            // what comes from here on is dropped at once rather than left for that close.
            ended_ = true;
            drop_queued();
            co_return std::nullopt;
        }
        if (drained && shed.exchange(false)) {
            drained();
            continue;
        }
        auto [ec] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

void LinkQueue::close() {
    // What is still queued, and what waits for room, is dropped now, not when the last holder of
    // the link lets go: its receipts must say at once that it never went out. The channels stay
    // open (a closed one keeps what it buffers out of reach), and a push that lands from here on
    // drops it itself.
    closed_ = true;
    drop_queued();
    ready_.close();
}

}  // namespace velk::cluster
