// Attachments count in the records of the sessions this node runs, never below none and never in
// a copy of another node's; each counted change is replicated, one send at a time, the last
// sending the last count, changes made while a session's send waits going with it; a change made
// before the stop is still sent. A held attachment ends with its handle, and a handle that
// outlives the part ends nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/sessions/session_attachments.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_table.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;

struct Attachments : ::testing::Test {
    asio::thread_pool pool{4};
    SessionTable table;
    TaskScope tasks;
    bool linked = true;
    std::atomic<int> lookups{0};
    std::atomic<int> running{0}, most_at_once{0};
    std::mutex sent_mutex;
    std::vector<std::pair<Uuid, std::uint32_t>> sent;  // the session and count of each send
    // While set, the first send waits for it.
    std::optional<std::shared_future<void>> first_held;
    std::shared_ptr<SessionAttachments> part = make_part();

    ~Attachments() override {
        tasks.cancel();
        pool.join();
    }

    std::shared_ptr<SessionAttachments> make_part() {
        SessionAttachments::Sessions sessions{
            [this](const Uuid& id) {
                ++lookups;
                if (auto s = table.find(id)) return s;
                throw SessionNotFound("session " + id.to_string() + " not found");
            },
            [this] { return linked; },
            [this](Uuid id) { return send(id); },
        };
        return std::make_shared<SessionAttachments>(pool.get_executor(), tasks, std::move(sessions));
    }

    asio::awaitable<void> send(Uuid id) {
        const int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        const auto count = table.find(id)->info().attached_clients;
        if (first_held) {
            auto held = *std::exchange(first_held, std::nullopt);
            held.wait();
        }
        // A replication takes a while, so one started beside it would overlap.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(sent_mutex);
            sent.emplace_back(id, count);
        }
        --running;
    }

    Uuid add(bool local) {
        SessionState st;
        st.info.id = Uuid::new_v4();
        st.is_local = local;
        const Uuid id = st.info.id;
        table.insert(id, std::make_shared<Session>(std::move(st), SessionParts{}));
        return id;
    }

    std::uint32_t count(const Uuid& id) { return table.find(id)->info().attached_clients; }

    template <typename F>
    void wait_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Closes the scope as the daemon's stop does and waits for what runs in it.
    void stop() {
        tasks.close();
        asio::co_spawn(pool, tasks.join(), asio::use_future).get();
    }
};

TEST_F(Attachments, OnlyTheSessionsThisNodeRunsCountAndNeverBelowNone) {
    const Uuid own = add(true), copy = add(false), unknown = Uuid::new_v4();
    part->detach(own);
    part->attach(own);
    part->attach(own);
    part->detach(own);
    EXPECT_EQ(count(own), 1u);
    part->attach(copy);
    part->detach(copy);
    EXPECT_EQ(count(copy), 0u);
    EXPECT_THROW(part->attach(unknown), SessionNotFound);
    EXPECT_THROW(part->detach(unknown), SessionNotFound);
    EXPECT_EQ(hold_attachment(part, unknown), nullptr);
    stop();
    ASSERT_FALSE(sent.empty());
    for (const auto& [id, n] : sent) EXPECT_EQ(id, own);
    EXPECT_EQ(sent.back().second, 1u);
}

TEST_F(Attachments, OneSendAtATimeAndTheLastSendsTheLastCount) {
    const Uuid a = add(true), b = add(true);
    constexpr std::uint32_t kAttaches = 40;
    for (std::uint32_t i = 0; i < kAttaches; ++i) {
        part->attach(a);
        part->attach(b);
    }
    // Made before the stop: sent all the same.
    stop();
    EXPECT_EQ(most_at_once.load(), 1);
    std::map<Uuid, std::uint32_t> last;
    for (const auto& [id, n] : sent) {
        EXPECT_GE(n, last[id]) << "an older count went out after a newer one";
        last[id] = n;
    }
    EXPECT_EQ(last[a], kAttaches);
    EXPECT_EQ(last[b], kAttaches);
}

TEST_F(Attachments, ChangesMadeWhileASendWaitsGoWithIt) {
    const Uuid a = add(true), b = add(true);
    std::promise<void> release;
    first_held = release.get_future().share();
    part->attach(a);
    wait_until([&] { return running.load() == 1; });
    // a's first send runs (held); these wait behind it, a's three as one send.
    part->attach(a);
    part->attach(b);
    part->attach(a);
    part->detach(a);
    release.set_value();
    stop();
    using Sent = std::vector<std::pair<Uuid, std::uint32_t>>;
    EXPECT_EQ(sent, (Sent{{a, 1}, {a, 2}, {b, 1}}));
}

TEST_F(Attachments, NothingIsSentWhileTheNodeRunsAlone) {
    linked = false;
    const Uuid own = add(true);
    part->attach(own);
    EXPECT_EQ(count(own), 1u);
    stop();
    EXPECT_TRUE(sent.empty());
}

TEST_F(Attachments, AHeldAttachmentEndsWithItsHandleUnlessThePartHasGone) {
    const Uuid own = add(true);
    auto held = hold_attachment(part, own);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(count(own), 1u);
    held.reset();
    EXPECT_EQ(count(own), 0u);

    held = hold_attachment(part, own);
    part.reset();
    const int before = lookups.load();
    held.reset();
    EXPECT_EQ(lookups.load(), before);
    EXPECT_EQ(count(own), 1u);
}

}  // namespace
}  // namespace velk::sessions
