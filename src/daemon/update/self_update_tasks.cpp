/*
 * Both functions turn an update request into a coroutine that outlives it: every value is moved
 * into the coroutine's by-value parameters, and the daemon's task scope runs it. The single-node
 * form gives no node id for its acknowledgement, while the cluster form may leave the URL empty
 * for the coroutine to resolve.
 */
#include "daemon/update/self_update_tasks.hpp"

#include "daemon/core/task_scope.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/update_requests.hpp"

namespace velk::update {

namespace asio = boost::asio;

void spawn_daemon_self_update(const asio::any_io_executor& executor, UpdateNeeds daemon, std::string manifest_url,
                              std::optional<std::string> token, bool refresh_artifacts, Requester requester) {
    // Moving `daemon` into the coroutine empties its pointers, so the scope is copied out first.
    auto tasks = daemon.tasks;
    tasks->spawn(executor,
                 daemon_self_update_task(std::move(daemon), std::move(manifest_url), std::move(token),
                                         refresh_artifacts, std::nullopt, std::move(requester)),
                 TaskScope::Work::request);
}

void spawn_cluster_self_update(const asio::any_io_executor& executor, UpdateNeeds daemon,
                               std::optional<std::string> manifest_url, std::optional<std::string> token,
                               bool refresh_artifacts, Requester requester) {
    auto tasks = daemon.tasks;
    tasks->spawn(executor,
                 cluster_self_update_from_url(std::move(daemon), std::move(manifest_url), std::move(token),
                                              refresh_artifacts, std::move(requester)),
                 TaskScope::Work::request);
}

}  // namespace velk::update
