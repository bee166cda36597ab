#pragma once
// What the tests of the node's parts build their cases from: links over a connection that only
// says how long its far end has been silent and whether it beats, a connection that plays back a
// script, forwarded requests waiting on their answers, and a link sender over a link lifecycle.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/waiting_requests.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/node_link.hpp"

namespace velk::cluster::parts_test {

class QuietSocket : public PeerSocket {
public:
    explicit QuietSocket(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::awaitable<std::optional<PeerFrame>> read() override { co_return std::nullopt; }
    boost::asio::awaitable<void> write(PeerFrame) override { co_return; }
    std::optional<std::chrono::steady_clock::duration> silent_for() const override { return silent; }
    bool beats() const override { return beating; }
    std::optional<std::chrono::seconds> far_beat_period() const override { return far_period; }
    void close() override { closed = true; }
    const std::string& remote_text() const override { return remote; }
    std::string remote_ip() const override { return ip; }
    boost::asio::any_io_executor executor() const override { return executor_; }
    void set_read_limit(std::size_t) override {}

    std::optional<std::chrono::steady_clock::duration> silent;
    bool beating = false;
    // The period the far end's beat told; none: it told none.
    std::optional<std::chrono::seconds> far_period;
    bool closed = false;
    std::string remote = "127.0.0.1:1";
    std::string ip = "127.0.0.1";

private:
    boost::asio::any_io_executor executor_;
};

// A connection that plays back what the far end says, and keeps what was written to it.
class ScriptedSocket : public PeerSocket {
public:
    explicit ScriptedSocket(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::awaitable<std::optional<PeerFrame>> read() override {
        if (said.empty()) co_return std::nullopt;
        auto frame = std::move(said.front());
        said.pop_front();
        co_return frame;
    }
    boost::asio::awaitable<void> write(PeerFrame frame) override {
        written.push_back(std::move(frame.data));
        co_return;
    }
    void close() override { closed = true; }
    const std::string& remote_text() const override { return remote; }
    std::string remote_ip() const override { return ip; }
    boost::asio::any_io_executor executor() const override { return executor_; }
    void set_read_limit(std::size_t bytes) override { read_limit = bytes; }

    std::deque<PeerFrame> said;
    std::vector<std::string> written;
    bool closed = false;
    std::optional<std::size_t> read_limit;
    std::string remote = "127.0.0.1:40000";
    std::string ip = "127.0.0.1";

private:
    boost::asio::any_io_executor executor_;
};

inline std::shared_ptr<NodeLink> make_link(boost::asio::io_context& io, const Uuid& peer, std::uint64_t link_id,
                                           std::string addr = "127.0.0.1:7001",
                                           std::optional<std::string> dial_addr = std::nullopt) {
    auto link = std::make_shared<NodeLink>();
    link->node_id = peer;
    link->link_id = link_id;
    link->addr = std::move(addr);
    link->dial_addr = std::move(dial_addr);
    link->socket = std::make_shared<QuietSocket>(io.get_executor());
    link->queue = std::make_shared<LinkQueue>(io.get_executor());
    return link;
}

// A sender that cuts a peer through `lifecycle`, reads no stall, and runs each send that waits for
// room on `io`. The lifecycle takes the sender, so it is built after it: it is only named here.
inline LinkSender::Hooks sender_hooks(boost::asio::io_context& io, LinkLifecycle& lifecycle) {
    return LinkSender::Hooks{[&lifecycle](const Uuid& p) { lifecycle.cut(p); },
                             [] { return std::chrono::milliseconds(0); },
                             [&io](const std::shared_ptr<NodeLink>&, boost::asio::awaitable<void> send) {
                                 boost::asio::co_spawn(io, std::move(send), boost::asio::detached);
                             }};
}

inline QuietSocket& socket_of(const NodeLink& link) { return static_cast<QuietSocket&>(*link.socket); }

inline std::shared_ptr<Waiter> make_waiter(boost::asio::io_context& io, const Uuid& target, std::uint64_t link_id,
                                           ClusterNode::OnLinkEnd on_end = ClusterNode::OnLinkEnd::wait) {
    auto waiter = std::make_shared<Waiter>();
    waiter->target = target;
    waiter->channel = std::make_shared<AnswerChannel>(io.get_executor(), 1);
    waiter->on_end = on_end;
    waiter->link_id = link_id;
    return waiter;
}

// What reached the waiter's channel first, if anything did.
inline std::optional<boost::system::error_code> heard(const Waiter& waiter) {
    std::optional<boost::system::error_code> out;
    waiter.channel->try_receive([&](boost::system::error_code ec, std::string) { out = ec; });
    return out;
}

// Node ids in a known order.
inline Uuid id_of(int n) {
    const auto digits = std::to_string(n);
    return Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
}

}  // namespace velk::cluster::parts_test
