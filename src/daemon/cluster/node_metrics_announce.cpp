#include "daemon/cluster/node_metrics_announce.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/periodic.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/update/cli_install.hpp"

namespace velk::cluster {

namespace {
constexpr auto kAnnouncePeriod = std::chrono::seconds(10);
// The first sample is taken a little over one period after start; a pass made at one period
// found none, so a young node announced nothing for 20 s, and its peers' wedge detectors, which
// allow a peer 20 s without a message, cut its links while a large cluster formed.
constexpr auto kFirstPass = kAnnouncePeriod + std::chrono::seconds(1);
constexpr std::uint32_t kProbeEvery = 6;
}  // namespace

// The same lookup as every other report of the tool's version, so the loop never caches another copy.
std::optional<std::string> probe_cli_version() { return update::probe_cli_version(); }

namespace {

// Reads the tool's version on the blocking pool and keeps it for the loop's next pass.
boost::asio::awaitable<void> probe_into(std::shared_ptr<CliVersion> version, CliVersionProbe probe,
                                        std::shared_ptr<std::atomic<bool>> probing) {
    try {
        auto job = [probe] { return probe ? probe() : std::optional<std::string>(); };
        if (auto fresh = co_await run_blocking(std::move(job))) version->set(fresh);
    } catch (const std::exception&) {
        // The cached version stays; the next probe comes in its turn.
    }
    *probing = false;
}

}  // namespace

boost::asio::awaitable<void> node_metrics_announce_loop(AnnounceParts parts, CliVersionProbe probe) {
    co_await delay(kFirstPass);
    FixedRate timer(kAnnouncePeriod);
    std::uint32_t tick_count = 0;
    std::optional<std::string> last_announced;
    auto probing = std::make_shared<std::atomic<bool>>(false);
    const auto executor = co_await boost::asio::this_coro::executor;
    while (true) {
        co_await timer.tick();
        ++tick_count;
        std::optional<std::string> cli = parts.cli_version->get();
        // The probe runs beside the announce, not before it: a blocking job waits behind all the
        // others (the config saves of a forming cluster of a hundred), and the metrics that waited
        // on it missed their period for tens of seconds, so long that peers cut this node's links
        // as wedged. A version it finds goes out at the next pass.
        // Asked every few passes, found or not, and at the first when the start's own probe found
        // none: a tool that is not there was asked for every pass, a program run and two threads
        // woken every ten seconds of a daemon at rest; one that is installed later is found
        // within a minute.
        if ((tick_count % kProbeEvery == 0 || (tick_count == 1 && !cli)) && !probing->exchange(true))
            parts.tasks->spawn(executor, probe_into(parts.cli_version, probe, probing));
        AnnouncedNow now = parts.now();
        const auto& cluster = now.cluster;
        const auto& summary = now.metrics;
        try {
            if (cluster->is_clustered() && cli && cli != last_announced) {
                cluster->broadcast_lossy<wire::PeerMessageKind::PeerCliVersionAnnounce>({*cli});
                last_announced = cli;
            }
            // Paced by the node for each link, as its heartbeat.
            if (auto node = installed_cluster_node(cluster); node && summary && cluster->is_clustered())
                node->announce_metrics(wire::PeerMessage(wire::peer_message::PeerMetricsAnnounce{*summary}));
        } catch (const std::exception& e) {
            log::warn("velk_daemon", "node metrics announce failed", {{"error", e.what()}});
        }
        if (summary) parts.channels->node_metrics_changed_tx.send(Signal{});
    }
}

}  // namespace velk::cluster
