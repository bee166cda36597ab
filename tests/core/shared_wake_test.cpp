// SharedWake: two watchers of one broadcast on one loop, woken through one channel.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/shared_wake.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

struct Watcher : SharedWake::Waiter, std::enable_shared_from_this<Watcher> {
    Watcher(const BroadcastSender<int>& tx, std::shared_ptr<SharedWake> w)
        : rx(tx.subscribe(ReceiverRole::watcher)), wake(std::move(w)) {}
    // As the capture and the monitor wait: first the wake-up, then the listing.
    void wait() {
        SharedWake::wait(wake, shared_from_this());
        rx->notify_when_ready(SharedWake::channel(wake), false);
    }
    void woken() override {
        ++wakes;
        while (rx->try_recv().status == RecvStatus::ok) ++read;
    }
    std::optional<BroadcastReceiver<int>> rx;
    std::shared_ptr<SharedWake> wake;
    int wakes = 0;
    int read = 0;
};

void run_ready(asio::io_context& loop) {
    loop.restart();
    while (loop.poll() > 0) loop.restart();
}

enum class Step { a_waits, b_waits, send, a_ends, b_ends, settle };

struct Case {
    std::string name;
    std::vector<Step> steps;
    int a_read, b_read;
};

TEST(SharedWake, EachWatcherThatWaitsIsWokenWhateverTheOtherDid) {
    using enum Step;
    const std::vector<Case> cases{
        {"both wait, one value", {a_waits, b_waits, send, settle}, 1, 1},
        {"one waits, the other reads later", {a_waits, send, settle, b_waits, settle}, 1, 1},
        // The other's receiver and wait end: the channel it listed still wakes this one.
        {"the other ended first", {a_waits, b_waits, b_ends, settle, send, settle}, 1, 0},
        {"the other ends after the value", {a_waits, b_waits, send, b_ends, settle}, 1, 0},
        // The last wait cancelled and a new one made before the cancelled receive came back:
        // the new wait has a receive of its own.
        {"waits again before the cancel is seen", {a_waits, a_ends, b_waits, settle, send, settle}, 0, 1},
        {"both end, then a value", {a_waits, b_waits, a_ends, b_ends, settle, send, settle}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context loop;
        BroadcastSender<int> tx(4);
        auto wake = std::make_shared<SharedWake>(loop.get_executor());
        auto a = std::make_shared<Watcher>(tx, wake);
        auto b = std::make_shared<Watcher>(tx, wake);
        std::weak_ptr<Watcher> weak_a = a, weak_b = b;
        int sent = 0;
        auto end = [&](std::shared_ptr<Watcher>& w) {
            w->rx.reset();
            wake->cancel(w.get());
        };
        for (auto step : c.steps) {
            switch (step) {
                case a_waits: a->wait(); break;
                case b_waits: b->wait(); break;
                case send: tx.send(++sent); break;
                case a_ends: end(a); break;
                case b_ends: end(b); break;
                case settle: run_ready(loop); break;
            }
        }
        EXPECT_EQ(a->read, c.a_read);
        EXPECT_EQ(b->read, c.b_read);
        // What ended is let go: nothing the wake-up holds keeps it.
        if (!a->rx) {
            a.reset();
            run_ready(loop);
            EXPECT_TRUE(weak_a.expired());
        }
        if (!b->rx) {
            b.reset();
            run_ready(loop);
            EXPECT_TRUE(weak_b.expired());
        }
    }
}

}  // namespace
}  // namespace velk
