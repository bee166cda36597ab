#include "daemon/background/background_module.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/background/database_upkeep.hpp"
#include "daemon/background/local_address_watch.hpp"
#include "daemon/background/session_recorders.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/notifications/agent_idle_notifier.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_record_edits.hpp"

namespace velk::background {

namespace {

namespace asio = boost::asio;

class BackgroundModule final : public DaemonModule {
public:
    explicit BackgroundModule(NeedsOf<BackgroundNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "background"; }

    asio::awaitable<void> start() override {
        auto executor = co_await asio::this_coro::executor;
        auto state = needs_();
        if (auto news = state.session_news; news && state.session_records) {
            loops_.spawn(executor, terminal_title_recorder(news, state.session_records));
            loops_.spawn(executor, agent_working_state_recorder(news, state.session_records));
            std::optional<std::string> node_id;
            if (auto id = state.cluster->own_node_id()) node_id = id->to_string();
            loops_.spawn(executor, notifications::agent_idle_notifier_task(news->agent_idle.subscribe(), state.database,
                                                                           std::move(node_id)));
        }
        if (auto db = state.database) {
            auto config = state.config->get();
            loops_.spawn(executor,
                         session_output_prune_loop(db, config->output_keep_rows, config->output_max_age_days));
            loops_.spawn(executor, wal_checkpoint_loop(db));
        }
        loops_.spawn(executor, local_address_watch_loop(state.config, state.local_addresses, nullptr));
        co_return;
    }

    void stop() override { loops_.stop_all(); }

private:
    NeedsOf<BackgroundNeeds> needs_;
    LoopSet loops_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_background_module(NeedsOf<BackgroundNeeds> needs) {
    return std::make_unique<BackgroundModule>(needs);
}

}  // namespace velk::background
