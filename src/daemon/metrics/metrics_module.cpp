#include "daemon/metrics/metrics_module.hpp"

#include <chrono>

#include "daemon/core/heap_return.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/metrics/host_metrics_collector.hpp"
#include "daemon/metrics/metrics_route.hpp"
#include "daemon/metrics/node_metrics_history.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::metrics {

namespace {

using K = wire::ClientMessage::Kind;
constexpr std::chrono::milliseconds kSamplePeriod{10'000};

class MetricsModule final : public DaemonModule {
public:
    explicit MetricsModule(NeedsOf<MetricsNeeds> needs) : needs_(std::move(needs)) {}
    std::string_view name() const override { return "metrics"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.of(needs_).add<K::GetNodeMetricsHistory>(
            [ring = ring_](rpc::Request req) { return node_metrics_history(ring, std::move(req)); });
    }

    void register_routes(net::Router& router) override { router.get("/metrics", make_metrics_handler(needs_)); }

    boost::asio::awaitable<void> start() override {
        published_ = needs_().published;
        published_->store(ring_);
        try {
            collector_ = std::make_unique<HostMetricsCollector>(ring_, kSamplePeriod, return_freed_heap);
        } catch (const std::exception& e) {
            // The ring stays empty: node cards and the history show no figures.
            log::warn(log_target::metrics_host_metrics,
                      "failed to spawn metrics collector thread; node cards will show no metrics", {{"error", e}});
        }
        co_return;
    }

    void stop() override {
        collector_.reset();
        if (published_) published_->store(nullptr);
        published_ = nullptr;
    }

private:
    std::shared_ptr<HostMetrics> ring_ = std::make_shared<HostMetrics>();
    NeedsOf<MetricsNeeds> needs_;
    std::shared_ptr<PublishedHostMetrics> published_;
    std::unique_ptr<HostMetricsCollector> collector_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_metrics_module(NeedsOf<MetricsNeeds> needs) {
    return std::make_unique<MetricsModule>(std::move(needs));
}

}  // namespace velk::metrics
