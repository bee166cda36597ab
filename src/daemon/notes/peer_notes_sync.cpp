#include "daemon/notes/peer_notes_sync.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "util/error.hpp"

namespace velk::notes {

namespace asio = boost::asio;

namespace {

// Adopted by the rule of the notes settings: a copy older than this node's own changes nothing.
asio::awaitable<void> take_notes_sync(NotesNeeds state, PeerCallOf<wire::PeerMessage::Kind::SyncNotesConfig> call) {
    wire::SharedNotesConfig shared = std::move(call.payload.config);
    auto runtime = notes_runtime();
    auto job = [state, runtime, shared]() -> std::string {
        try {
            if (!adopt_shared_notes_config(state, *runtime, shared)) {
                auto current = state.config->get()->notes;
                log::debug(log_target::cluster_bridge, "cluster bridge: ignoring stale notes config sync",
                           {{"incoming", shared.updated_at}, {"local", current ? current->updated_at : 0}});
                return {};
            }
        } catch (const Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
        log::info(log_target::cluster_bridge, "cluster bridge: applied synced notes config",
                  {{"updated_at", shared.updated_at}});
        return {};
    };
    std::string error = co_await run_blocking(std::move(job));
    if (!error.empty())
        log::warn(log_target::cluster_bridge, "failed to persist synced notes config", {{"error", error}});
}

}  // namespace

void register_peer_notes_sync(PeerServers& servers, NeedsOf<NotesNeeds> needs) {
    // A node that runs without a daemon keeps no settings to adopt them into.
    servers.of(needs).add<wire::PeerMessage::Kind::SyncNotesConfig>(take_notes_sync);
    // Settings saved here at least once go to every member when one links.
    servers.greet("notes", PeerServers::GreetTurn::settings, [needs](const Uuid&) {
        auto daemon = needs();
        auto config = daemon.config->get();
        if (config->notes && config->notes->updated_at >= 1)
            share_notes_settings(*daemon.cluster, shared_notes_config(*config->notes));
    });
}

void share_notes_settings(ClusterLink& cluster, const wire::SharedNotesConfig& config) {
    cluster.broadcast<wire::PeerMessageKind::SyncNotesConfig>({config});
}

}  // namespace velk::notes
