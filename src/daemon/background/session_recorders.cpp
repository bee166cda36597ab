/*
 * Carries news from two broadcast channels into the session records. Each recorder subscribes
 * once, takes its events one at a time and awaits the matching setter, which hands an edit through
 * update_session to SessionRecordEdits::change_record. The edit returns true only when it altered
 * the record, which tells repeated news apart from a change. An event that fails is logged at
 * debug level and the recorder goes on with the next.
 */
#include "daemon/background/session_recorders.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_record_edits.hpp"
#include "wire/state_mutation.hpp"

namespace velk::background {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> update_session(std::shared_ptr<sessions::SessionRecordEdits> records, Uuid id,
                                     std::function<bool(wire::SessionInfo&)> edit) {
    sessions::SessionRecordEdits::RecordChange change;
    change.edit = [edit = std::move(edit)](sessions::SessionState& s) { return edit(s.info); };
    co_await records->change_record(id, std::move(change));
}

}  // namespace

asio::awaitable<void> set_terminal_title(std::shared_ptr<sessions::SessionRecordEdits> records, Uuid id,
                                         std::string title) {
    // An empty title leaves the recorded one standing, and returning before the lookup means an
    // unknown session raises no error in this case.
    if (title.empty()) co_return;
    // The edit refers to `title` in this coroutine's frame, so update_session must be awaited
    // here, not spawned to run on its own.
    auto change = [&](wire::SessionInfo& info) {
        if (info.terminal_title == title) return false;
        info.terminal_title = title;
        return true;
    };
    co_await update_session(records, id, change);
}

asio::awaitable<void> set_agent_working(std::shared_ptr<sessions::SessionRecordEdits> records, Uuid id, bool working) {
    auto change = [&](wire::SessionInfo& info) {
        if (info.agent_working == working) return false;
        info.agent_working = working;
        return true;
    };
    co_await update_session(records, id, change);
}

asio::awaitable<void> terminal_title_recorder(std::shared_ptr<sessions::SessionBroadcasts> news,
                                              std::shared_ptr<sessions::SessionRecordEdits> records) {
    auto rx = news->terminal_title.subscribe();
    while (true) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        // A status that is neither closed nor ok is passed over without touching `r.value`; the
        // subscription is kept for the next event.
        if (r.status != RecvStatus::ok) continue;
        try {
            // An event without a title becomes an empty one, which set_terminal_title ignores.
            auto title = r.value->title.value_or("");
            co_await set_terminal_title(records, r.value->session_id, std::move(title));
        } catch (const std::exception& e) {
            log::debug(log_target::session_manager, "failed to record terminal title",
                       {{"session_id", r.value->session_id.to_string()}, {"error", e.what()}});
        }
    }
}

asio::awaitable<void> agent_working_state_recorder(std::shared_ptr<sessions::SessionBroadcasts> news,
                                                   std::shared_ptr<sessions::SessionRecordEdits> records) {
    auto rx = news->agent_working.subscribe();
    while (true) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        try {
            co_await set_agent_working(records, r.value->session_id, r.value->working);
        } catch (const std::exception& e) {
            log::debug(log_target::session_manager, "failed to record agent working state",
                       {{"session_id", r.value->session_id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace velk::background
