#include "daemon/sessions/previous_run.hpp"

#include "daemon/core/log.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/session_record.hpp"

namespace velk::sessions {

PreviousRunSessions clear_previous_run_sessions(db::Database& db) {
    constexpr const char* kTarget = "velk_daemon";
    PreviousRunSessions out;
    try {
        for (const auto& row : db::db_load_sessions(db)) out.sessions.push_back(from_session_row(row));
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to load previous-run sessions for ghost cleanup", {{"error", e.what()}});
        out.sessions.clear();
    }
    try {
        out.resume_ids = db::db_load_session_resume_ids(db);
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to load previous-run agent conversation ids", {{"error", e.what()}});
    }
    try {
        auto n = db::db_delete_all_sessions(db);
        if (n > 0) log::info(kTarget, "cleared all sessions from previous run on startup", {{"count", n}});
    } catch (const std::exception& e) {
        log::warn(kTarget, "failed to clear sessions on startup", {{"error", e.what()}});
    }
    // Chats drop their links to these sessions once the chat store exists.
    return out;
}

}  // namespace velk::sessions
