// The bound on forwarded requests waiting on one peer: those past it wait their turn in order,
// one that gives up waiting takes no place, and each peer has places of its own.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "daemon/cluster/parts/forward_window.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Place = ForwardWindow::Place;

struct Entry {
    std::optional<Place> place;
    bool given_up = false;
};

// Runs what is ready.
void settle(asio::io_context& io) {
    io.restart();
    io.run_for(20ms);
}

// A free coroutine: its parameters live in its frame.
asio::awaitable<void> take_place(Lasting<ForwardWindow> window, Uuid peer, Lasting<Entry> entry) {
    entry->place = co_await window->enter(peer);
}

// Enters `window` for `peer` into `entry`, apart from the caller.
void enter(asio::io_context& io, ForwardWindow& window, const Uuid& peer, Entry& entry,
           asio::cancellation_signal* cancel = nullptr) {
    auto done = [&entry](std::exception_ptr e) { entry.given_up = e != nullptr; };
    if (cancel)
        asio::co_spawn(io, take_place(window, peer, entry), asio::bind_cancellation_slot(cancel->slot(), done));
    else
        asio::co_spawn(io, take_place(window, peer, entry), done);
}

TEST(ForwardWindow, RequestsPastTheBoundWaitInOrderAndOneThatGivesUpTakesNoPlace) {
    asio::io_context io;
    ForwardWindow window(2);
    const Uuid peer = Uuid::new_v4();
    std::vector<Entry> entries(5);
    asio::cancellation_signal cancel;
    enter(io, window, peer, entries[0]);
    enter(io, window, peer, entries[1]);
    settle(io);
    enter(io, window, peer, entries[2], &cancel);
    settle(io);
    enter(io, window, peer, entries[3]);
    settle(io);
    enter(io, window, peer, entries[4]);
    settle(io);
    EXPECT_TRUE(entries[0].place && entries[1].place);
    EXPECT_FALSE(entries[2].place || entries[3].place || entries[4].place);

    // Another peer's requests do not wait on this one's.
    Entry other;
    enter(io, window, Uuid::new_v4(), other);
    settle(io);
    EXPECT_TRUE(other.place);

    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(entries[2].given_up);
    EXPECT_FALSE(entries[3].place);

    entries[0].place.reset();
    settle(io);
    EXPECT_TRUE(entries[3].place);
    EXPECT_FALSE(entries[4].place);

    entries[1].place.reset();
    settle(io);
    EXPECT_TRUE(entries[4].place);

    // A place moved from keeps none of its own.
    Place moved = std::move(*entries[3].place);
    entries[3].place.reset();
    Entry last;
    enter(io, window, peer, last);
    settle(io);
    EXPECT_FALSE(last.place);
    moved = Place();
    settle(io);
    EXPECT_TRUE(last.place);
}

}  // namespace
}  // namespace velk::cluster
