/*
 * Decides, for a session about to be spawned, which background searches of its output are wanted.
 * Each watcher looks at the request and returns either an empty start or a closure that the
 * spawner can call with the session. The closure holds its own output subscription and copies of
 * what it needs, and launches its search on the session's tasks.
 */
#include "daemon/agents/output_watchers.hpp"

#include <algorithm>

#include "daemon/agents/agent_auth.hpp"
#include "daemon/agents/agent_login.hpp"
#include "daemon/agents/dev_urls.hpp"
#include "daemon/sessions/session.hpp"

namespace velk::agents {

namespace {

using sessions::SpawnWatch;
using sessions::SpawnWatchStart;
using Receiver = BroadcastReceiver<sessions::OutputChunk>;

// A receiver a copyable start can hand on once.
std::shared_ptr<Receiver> subscribe(const SpawnWatch& watch) {
    // Runs while the closure is being built, so the subscription exists before the start is called
    // with a session.
    return std::make_shared<Receiver>(watch.output.subscribe_watcher());
}

SpawnWatchStart sign_in_watch(const SpawnWatch& watch) {
    if (watch.request.mode == wire::SessionMode::Sdk) {
        // Everything is captured by value, because the closure does not keep `watch` itself.
        return [lookups = watch.lookups, executor = watch.executor, id = watch.session_id, dir = watch.working_dir,
                provider = watch.request.provider, user = watch.request.run_as_user,
                rx = subscribe(watch)](const auto& session) {
            // A session without a task set gets no watch. The receiver is moved out, so a start
            // works only once, even through a copy.
            if (auto* tasks = session->tasks())
                spawn_agent_auth_watch(*tasks, executor, lookups, id, dir, provider, user, std::move(*rx));
        };
    }
    // Outside Sdk mode, only a session with a login provider is watched.
    if (!watch.login_provider) return {};
    return [lookups = watch.lookups, executor = watch.executor, id = watch.session_id, provider = *watch.login_provider,
            rx = subscribe(watch)](const auto& session) {
        if (auto* tasks = session->tasks())
            spawn_agent_login_watch(*tasks, executor, lookups, id, provider, std::move(*rx));
    };
}

// Only a session that says it runs a development server has its output searched for one.
SpawnWatchStart dev_server_watch(const SpawnWatch& watch) {
    const auto& tags = watch.request.tags;
    if (std::find(tags.begin(), tags.end(), "dev-server") == tags.end()) return {};
    return [records = watch.records, executor = watch.executor, id = watch.session_id,
            rx = subscribe(watch)](const auto& session) {
        if (auto* tasks = session->tasks()) spawn_dev_server_watch(*tasks, executor, records, id, std::move(*rx));
    };
}

}  // namespace

std::vector<sessions::SpawnWatcher> agent_output_watchers() { return {sign_in_watch, dev_server_watch}; }

}  // namespace velk::agents
