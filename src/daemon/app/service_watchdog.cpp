#include "daemon/app/service_watchdog.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/service_manager.hpp"

namespace velk {

struct ServiceWatchdog::State {
    std::function<std::vector<boost::asio::any_io_executor>()> loops;
    std::chrono::microseconds every{};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

namespace {

// One round: a probe posted to each loop, counted when it runs.
struct Round {
    std::atomic<std::size_t> answered{0};
    std::size_t posted = 0;
};

void post_probes(const ServiceWatchdog::State& s, const std::shared_ptr<Round>& round) {
    const auto loops = s.loops();
    round->posted = loops.size();
    for (const auto& loop : loops) boost::asio::post(loop, [round] { round->answered.fetch_add(1); });
}

void ping_while_healthy(ServiceWatchdog::State& s) {
    auto round = std::make_shared<Round>();
    post_probes(s, round);
    bool warned = false;
    std::unique_lock lock(s.mutex);
    // Half the interval, as systemd advises, so a ping a little late still arrives in time.
    while (!s.wake.wait_for(lock, s.every / 2, [&] { return s.stopping; })) {
        if (round->answered.load() == round->posted) {
            platform::notify_service_manager("WATCHDOG=1");
            warned = false;
            round = std::make_shared<Round>();
            post_probes(s, round);
        } else if (!warned) {
            // The round stays out: a loop that catches up answers it, and the pings resume.
            warned = true;
            log::warn(log_target::daemon, "an event loop is not answering - holding back the service watchdog",
                      {{"answered", round->answered.load()}, {"loops", round->posted}});
        }
    }
}

}  // namespace

std::unique_ptr<ServiceWatchdog> ServiceWatchdog::start(
    std::function<std::vector<boost::asio::any_io_executor>()> loops) {
    const auto interval = platform::service_watchdog_interval();
    if (!interval) return nullptr;
    auto state = std::make_shared<State>();
    state->loops = std::move(loops);
    state->every = *interval;
    state->thread = std::thread([s = state.get()] {
        ::pthread_setname_np(::pthread_self(), "velk-watchdog");
        ping_while_healthy(*s);
    });
    log::info(log_target::daemon, "service watchdog on",
              {{"interval_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count()},
               {"loops", state->loops().size()}});
    return std::unique_ptr<ServiceWatchdog>(new ServiceWatchdog(std::move(state)));
}

ServiceWatchdog::ServiceWatchdog(std::shared_ptr<State> state) : state_(std::move(state)) {}

ServiceWatchdog::~ServiceWatchdog() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
}

}  // namespace velk
