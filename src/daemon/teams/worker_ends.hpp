#pragma once
// The end of a worker's program, heard from the sessions: a worker that ends before it reports
// is reported so at once, with its exit status, instead of being waited for until a wait runs out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/session.hpp"
#include "util/awaitable.hpp"

namespace velk::teams {

class TeamService;

// The result text of a worker that ended without reporting.
std::string ended_unreported_text(std::optional<std::int32_t> exit_code);

// Until its scope closes: each program end `ends` tells of goes to the service's
// report_ended_worker, none once `draining` is set (the daemon's stop ends every program).
boost::asio::awaitable<void> watch_worker_ends(std::weak_ptr<TeamService> service,
                                               BroadcastReceiver<sessions::SessionCompletion> ends,
                                               std::shared_ptr<const std::atomic<bool>> draining);

}  // namespace velk::teams
