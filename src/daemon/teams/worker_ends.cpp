#include "daemon/teams/worker_ends.hpp"

#include <algorithm>
#include <vector>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/teams/team_service.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::teams {

namespace asio = boost::asio;

std::string ended_unreported_text(std::optional<std::int32_t> exit_code) {
    const std::string what = "the worker's program ended without reporting a result";
    if (!exit_code) return what + " (exit status unknown)";
    // A program ended by a signal shows as 128 plus the signal's number.
    if (*exit_code > 128 && *exit_code < 128 + 65)
        return what + " (killed by signal " + std::to_string(*exit_code - 128) + ")";
    return what + " (exit code " + std::to_string(*exit_code) + ")";
}

bool TeamService::member_program_runs(const Uuid& member) const {
    if (!state_.session_lookups) return true;
    sessions::SessionPtr s;
    try {
        s = state_.session_lookups->get_session(member);
    } catch (const std::exception&) {
        return false;  // its session ended and went
    }
    const auto v = s->view();
    if (!v.is_local) return true;
    if (v.exited) return false;
    return v.info.mode == wire::SessionMode::Pty || v.agent_running;
}

asio::awaitable<void> TeamService::report_ended_worker(Uuid worker, std::optional<std::int32_t> exit_code) {
    std::vector<Uuid> teams;
    for (const auto& team : table_.all()) {
        const auto& ids = team.worker_session_ids;
        if (std::find(ids.begin(), ids.end(), worker) != ids.end() && !team.worker_results.find(worker.to_string()))
            teams.push_back(team.id);
    }
    for (const auto& team_id : teams) {
        // A clean exit says nothing of the work: its success stays unknown, as a stop hook's does.
        std::optional<bool> success;
        if (!exit_code || *exit_code != 0) success = false;
        wire::WorkerResult result{success, ended_unreported_text(exit_code), now_utc(),
                                  wire::ReportedVia::StopHookFallback};
        std::optional<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>> stored;
        try {
            stored = co_await store_worker_result(team_id, worker, std::move(result), true);
        } catch (const std::exception& e) {
            log::warn(log_target::teams, "failed to report a worker that ended",
                      {{"team_id", team_id.to_string()}, {"worker_id", worker.to_string()}, {"error", e.what()}});
            continue;
        }
        if (!stored) continue;
        log::info(log_target::teams, "worker ended without reporting",
                  {{"team_id", team_id.to_string()},
                   {"worker_id", worker.to_string()},
                   {"exit_code", exit_code ? std::to_string(*exit_code) : std::string("none")}});
        // Its place under the cap is free: the queue goes on, as after any report.
        auto drained = co_await start_queued_assignment(team_id);
        stored->send(std::move(drained));
        announce(stored->messages(), true);
    }
}

void TeamService::note_started_here(const Uuid& worker) {
    std::lock_guard lock(started_mutex_);
    started_here_.insert(worker);
}

bool TeamService::started_here(const Uuid& worker) const {
    std::lock_guard lock(started_mutex_);
    return started_here_.contains(worker);
}

asio::awaitable<void> TeamService::report_vanished_workers() {
    // Only a session that went is known to have ended: a worker whose first turn has not
    // started yet runs no program either.
    auto gone = [this](const Uuid& w) {
        if (!state_.session_lookups) return false;
        try {
            (void)state_.session_lookups->get_session(w);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    };
    std::vector<Uuid> vanished;
    for (const auto& team : table_.all())
        for (const auto& w : team.worker_session_ids)
            if (!team.worker_results.find(w.to_string()) && started_here(w) && gone(w)) vanished.push_back(w);
    for (const auto& w : vanished) co_await report_ended_worker(w, std::nullopt);
}

asio::awaitable<void> watch_worker_ends(std::weak_ptr<TeamService> weak,
                                        BroadcastReceiver<sessions::SessionCompletion> ends,
                                        std::shared_ptr<const std::atomic<bool>> draining) {
    for (;;) {
        auto r = co_await ends.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (draining && draining->load()) co_return;
        auto service = weak.lock();
        if (!service) co_return;
        std::optional<std::string> failed;
        try {
            if (r.status == RecvStatus::lagged) {
                log::warn(log_target::teams, "worker end listener lagged", {{"skipped", r.skipped}});
                co_await service->report_vanished_workers();
            } else if (r.status == RecvStatus::ok) {
                co_await service->report_ended_worker(r.value->session_id, r.value->exit_code);
            }
        } catch (const std::exception& e) {
            failed = e.what();
        }
        if (failed) log::warn(log_target::teams, "failed to report a worker that ended", {{"error", *failed}});
    }
}

}  // namespace velk::teams
