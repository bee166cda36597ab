/*
 * Builds a session's snapshots and answers who may write to it and whether it can still run here.
 * The full snapshot takes its output from the shared line history, read under that history's
 * mutex, or from `history_lines` when there is none or it is empty.
 */
#include "daemon/session/session.hpp"

#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::session {

namespace {
constexpr std::size_t kSnapshotLines = 512;
}

void Session::touch() { info.last_active = now_utc(); }

void Session::check_write_access(const std::string& connection_id) const {
    if (!claimed_by_connection || *claimed_by_connection != connection_id) {
        throw Error("session is read-only for this connection");
    }
}

bool Session::is_live_here() const {
    if (pty || agent_backend) return true;
    return is_local && info.mode == wire::SessionMode::Sdk && startable && !exited_at;
}

wire::SessionSnapshot Session::snapshot() const {
    std::vector<std::string> lines;
    auto take_newest = [&](const auto& source) {
        auto n = std::min(source.size(), kSnapshotLines);
        lines.assign(source.end() - static_cast<std::ptrdiff_t>(n), source.end());
    };
    bool taken = false;
    if (line_history) {
        std::lock_guard lock(line_history->mutex);
        if (!line_history->lines.empty()) {
            take_newest(line_history->lines);
            taken = true;
        }
    }
    if (!taken) take_newest(history_lines);
    // Markers go after the cut, so a snapshot can hold fewer than 512 lines: ten markers among the
    // newest 512 leave 502.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with(kResizePrefix); });
    wire::SessionSnapshot s;
    s.info = info;
    s.output_history = std::move(lines);
    return s;
}

wire::SessionSnapshot Session::record_snapshot() const {
    wire::SessionSnapshot s;
    s.info = info;
    return s;
}

}  // namespace velk::session
