#include "daemon/sessions/session_history.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "daemon/config/collection_steps.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/session_output.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/export_text.hpp"
#include "daemon/sessions/history_snapshots.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/screen_collapse_limiter.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "term/term_emu.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace sm = wire::server_message;
namespace cm = wire::client_message;

namespace {

constexpr std::size_t kChunkLines = 1000;
constexpr std::size_t kChunkBytes = 65536;
constexpr std::uint32_t kMaxPageRows = 2000;
// What a build is taken to need before it knows: the session's output, at least this.
constexpr std::size_t kLeastBuildEstimate = 1 << 20;

asio::awaitable<std::vector<std::string>> load_stored(std::shared_ptr<db::Database> db, Uuid id, std::int64_t limit) {
    if (!db) co_return std::vector<std::string>{};
    auto job = [db, id, limit]() -> std::pair<std::vector<std::string>, std::string> {
        try {
            return {db::db_load_session_output_tail(*db, id, limit), {}};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    auto [lines, err] = co_await run_blocking(std::move(job));
    if (!err.empty())
        log::warn(log_target::server_session_handlers, "failed to load output history: " + err,
                  {{"session_id", id.to_string()}});
    co_return lines;
}

// The captured lines and their last_seq, the retained lines, the mode and size: copied under the lock.
struct HeldCopy {
    std::vector<std::string> captured;
    std::uint64_t last_seq = 0;
    std::shared_ptr<LineHistory> history;
    std::shared_ptr<OutputStore> store;
    std::vector<std::string> retained;
    bool is_pty = false;
    std::uint16_t cols = 1;
    std::uint16_t rows = 1;
    std::uint64_t output_seq = 0;
    std::uint64_t output_bytes = 0;
};

// With `lines` false, only what tells the session apart (its mode, size and output so far): a
// request answered from a kept snapshot copies none of its lines.
std::optional<HeldCopy> copy_held(SessionManager& manager, const Uuid& id, bool lines = true) {
    SessionPtr s;
    try {
        s = manager.lookups().get_session(id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    HeldCopy c;
    s->read([&](const SessionState& st) {
        if (const auto& history = s->line_history()) {
            history->read([&](const CapturedLines& held) {
                if (lines) c.captured.assign(held.lines.begin(), held.lines.end());
                c.last_seq = held.last_seq;
                c.store = held.store;
            });
            c.history = history;
        }
        if (lines) c.retained = st.history_lines;
        c.is_pty = st.info.mode == wire::SessionMode::Pty;
        c.cols = std::max<std::uint16_t>(st.cols, 1);
        c.rows = std::max<std::uint16_t>(st.rows, 1);
        c.output_seq = s->output()->last_seq();
        c.output_bytes = s->output()->bytes();
    });
    return c;
}

// The whole rendered history of the session as it is now, within `room`, which it grows to what
// it read (the lines and their rendering).
asio::awaitable<Snapshot> build_snapshot(std::shared_ptr<SessionManager> manager, Uuid id,
                                         std::optional<std::uint16_t> client_cols, std::shared_ptr<MemoryHold> room) {
    auto held = copy_held(*manager, id);
    if (!held) {
        auto stored = co_await load_stored(manager->database(), id, -1);
        room->resize(lines_bytes(stored));
        co_return Snapshot{std::make_shared<const std::vector<std::string>>(std::move(stored)), 0,
                           client_cols.value_or(0)};
    }
    // The stored lines and the captured ones the database does not hold yet, read between two of
    // the session's writes.
    std::vector<std::string> lines = std::move(held->captured);
    if (held->store) {
        auto both = co_await held->store->read_with(held->history);
        lines = std::move(both.lines);
        held->last_seq = both.last_seq;
    }
    if (lines.empty()) lines = std::move(held->retained);
    const auto cols = history_columns(client_cols, held->is_pty, held->cols);
    if (held->is_pty && !lines.empty()) {
        // The lines and what the terminal renders of them, at once.
        room->resize(2 * lines_bytes(lines));
        auto job = [lines = std::move(lines), c = held->cols, r = held->rows, cols]() -> std::vector<std::string> {
            return term::collapse_terminal_output(lines, c, r, cols);
        };
        try {
            // The wait for a permit suspends this request only; no blocking thread is held.
            auto limiter = screen_collapse_limiter();
            auto permit = co_await limiter->acquire();
            lines = co_await run_blocking(std::move(job));
        } catch (const std::exception& e) {
            log::warn(log_target::server_session_handlers, std::string("screen collapse task panicked: ") + e.what(),
                      {{"session_id", id.to_string()}});
            lines.clear();
        }
    }
    co_return Snapshot{std::make_shared<const std::vector<std::string>>(std::move(lines)), held->last_seq, cols};
}

// The session's snapshot at `cols` (the client's, or the session's own): the kept one of
// `generation` or one a moment old, else one built now; nothing when no room came for a build.
asio::awaitable<std::optional<Snapshot>> snapshot_of(std::shared_ptr<SessionManager> manager, Uuid id,
                                                     std::optional<std::uint16_t> client_cols,
                                                     std::optional<std::uint64_t> generation) {
    std::uint16_t cols = client_cols.value_or(0);
    std::size_t estimate = kLeastBuildEstimate;
    std::uint64_t now_generation = 0;
    if (auto held = copy_held(*manager, id, false)) {
        cols = history_columns(client_cols, held->is_pty, held->cols);
        estimate = std::max<std::size_t>(estimate, held->output_bytes);
        now_generation = held->output_seq;
    }
    auto build = [manager, id, client_cols](std::shared_ptr<MemoryHold> room) {
        return build_snapshot(manager, id, client_cols, std::move(room));
    };
    co_return co_await manager->history_snapshots().get(id, cols, generation.value_or(now_generation), estimate,
                                                        std::move(build));
}

// The bytes a client is sent for `lines` (their JSON, about).
std::size_t answer_bytes(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size() + line.size() / 4 + 8;
    return bytes;
}

wire::server_message::Error no_room() { return rpc::error_message(std::string(rpc::kNoAnswerRoom)); }

}  // namespace

wire::Answer<wire::ClientMessageKind::GetSessionHistory> build_session_history_replies(
    const Uuid& id, std::uint64_t last_seq, const std::vector<std::string>& lines,
    const std::optional<HistoryPaging>& paging) {
    auto make = [&](std::vector<std::string> chunk, bool more) {
        sm::SessionHistory h;
        h.session_id = id;
        h.last_seq = last_seq;
        h.lines = std::move(chunk);
        h.more = more;
        if (paging) {
            h.total_rows = paging->total_rows;
            h.start_row = paging->start_row;
            h.generation = paging->generation;
        }
        return h;
    };
    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> chunk;
    std::size_t bytes = 0;
    for (const auto& line : lines) {
        if (!chunk.empty() && (chunk.size() >= kChunkLines || bytes + line.size() > kChunkBytes)) {
            chunks.push_back(std::exchange(chunk, {}));
            bytes = 0;
        }
        chunk.push_back(line);
        bytes += line.size();
    }
    // An empty history is one reply without lines.
    if (!chunk.empty() || chunks.empty()) chunks.push_back(std::move(chunk));
    wire::Answer<wire::ClientMessageKind::GetSessionHistory> replies;
    for (auto& h : session_history_messages<sm::SessionHistory>(std::move(chunks), make)) replies.send(std::move(h));
    return replies;
}

std::vector<std::string> strip_resize_markers(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines)
        if (!l.starts_with(kResizePrefix)) out.push_back(l);
    return out;
}

std::uint16_t history_columns(std::optional<std::uint16_t> client_cols, bool is_pty, std::uint16_t session_cols) {
    if (!is_pty) return client_cols.value_or(0);
    return std::max<std::uint16_t>(client_cols.value_or(session_cols), 1);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistory>> get_session_history(
    SessionNeeds state, Uuid id, std::optional<std::uint64_t> limit, std::optional<std::uint16_t> client_cols,
    std::optional<std::uint32_t> tail_rows, rpc::AnswerRoom* room) {
    auto manager = state.session_manager;
    log::debug(log_target::server_session_handlers, "get_session_history: received request",
               {{"session_id", id.to_string()},
                {"limit", limit ? std::to_string(*limit) : "none"},
                {"tail_rows", tail_rows ? std::to_string(*tail_rows) : "none"}});
    if (limit) {
        const auto db_limit = static_cast<std::int64_t>(*limit);
        auto held = copy_held(*manager, id);
        if (!held) {
            auto stored = co_await load_stored(manager->database(), id, db_limit);
            if (!co_await rpc::grow_answer_room(room, answer_bytes(stored))) co_return no_room();
            co_return build_session_history_replies(id, 0, stored);
        }
        auto lines = strip_resize_markers(!held->captured.empty() ? held->captured : held->retained);
        if (!lines.empty()) {
            if (lines.size() > *limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(*limit));
        } else {
            lines = strip_resize_markers(co_await load_stored(manager->database(), id, db_limit));
        }
        if (!co_await rpc::grow_answer_room(room, answer_bytes(lines))) co_return no_room();
        co_return build_session_history_replies(id, held->last_seq, lines);
    }
    auto snap = co_await snapshot_of(manager, id, client_cols, std::nullopt);
    if (!snap) co_return no_room();
    if (tail_rows) {
        const auto total = snap->lines->size();
        const auto count = std::min<std::size_t>(total, *tail_rows);
        std::vector<std::string> tail(snap->lines->end() - static_cast<std::ptrdiff_t>(count), snap->lines->end());
        if (!co_await rpc::grow_answer_room(room, answer_bytes(tail))) co_return no_room();
        co_return build_session_history_replies(id, snap->generation, tail,
                                                HistoryPaging{total, total - count, snap->generation});
    }
    if (!co_await rpc::grow_answer_room(room, answer_bytes(*snap->lines))) co_return no_room();
    co_return build_session_history_replies(id, snap->generation, *snap->lines);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistoryPage>> get_session_history_page(
    SessionNeeds state, Uuid id, std::optional<std::uint16_t> client_cols, std::uint64_t generation,
    std::uint64_t before_row, std::uint32_t max_rows, rpc::AnswerRoom* room) {
    log::debug(log_target::server_session_handlers, "get_session_history_page: received request",
               {{"session_id", id.to_string()},
                {"generation", generation},
                {"before_row", before_row},
                {"max_rows", max_rows}});
    const std::uint64_t max = std::min(max_rows, kMaxPageRows);
    auto snap = co_await snapshot_of(state.session_manager, id, client_cols, generation);
    if (!snap) co_return no_room();
    const auto& lines = snap->lines;
    if (snap->generation != generation)
        co_return sm::SessionHistoryPage{id, snap->generation, 0, lines->size(), {}, true};
    const std::uint64_t total = lines->size();
    const std::uint64_t end = std::min(total, before_row);
    const std::uint64_t start = end >= max ? end - max : 0;
    std::vector<std::string> page(lines->begin() + static_cast<std::ptrdiff_t>(start),
                                  lines->begin() + static_cast<std::ptrdiff_t>(end));
    if (!co_await rpc::grow_answer_room(room, answer_bytes(page))) co_return no_room();
    co_return sm::SessionHistoryPage{id, generation, start, total, std::move(page), false};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ExportSession>> export_session(SessionNeeds state, Uuid id,
                                                                                            rpc::AnswerRoom* room) {
    auto& manager = *state.session_manager;
    log::info(log_target::server_session_handlers, "export_session: received request",
              {{"session_id", id.to_string()}});
    SessionPtr s;
    try {
        s = manager.lookups().get_session(id);
    } catch (const std::exception& e) {
        co_return rpc::error_message(std::string("session not found: ") + e.what());
    }
    // The lines, their cut at line ends and the export's text are held at once: room for the
    // three before the first is copied.
    std::size_t captured_bytes = 0;
    const bool local = s->read([&](const SessionState& st) {
        if (!st.is_local) return false;
        if (const auto& history = s->line_history())
            history->read([&](const CapturedLines& held) {
                for (const auto& line : held.lines) captured_bytes += line.size();
            });
        return true;
    });
    if (!local) co_return rpc::error_message("session not found: session " + id.to_string() + " not found");
    if (!co_await rpc::grow_answer_room(room, 3 * captured_bytes)) co_return no_room();
    std::vector<std::string> lines;
    bool starts_text_line = true;
    wire::SessionInfo info;
    const bool still_local = s->read([&](const SessionState& st) {
        // A copy of another node's session holds a few of its lines at most: its owner exports
        // it, or nobody does.
        if (!st.is_local) return false;
        if (const auto& history = s->line_history()) {
            history->read([&](const CapturedLines& held) {
                lines.assign(held.lines.begin(), held.lines.end());
                starts_text_line = held.starts_text_line;
            });
        }
        if (lines.empty()) {
            lines = st.history_lines;
            starts_text_line = true;
        }
        info = st.info;
        return true;
    });
    if (!still_local) co_return rpc::error_message("session not found: session " + id.to_string() + " not found");
    if (lines.empty() && manager.database()) {
        auto db = manager.database();
        auto job = [db, id]() -> std::vector<std::string> {
            try {
                return db::db_load_session_output_tail(*db, id, -1);
            } catch (const std::exception&) {
                return {};
            }
        };
        lines = co_await run_blocking(std::move(job));
        // Read from the database: what it came to is known only now.
        if (room && room->hold) room->hold.resize(std::max(room->hold.bytes(), 3 * answer_bytes(lines)));
    }
    // A terminal's chunks break wherever a read ended; its export is cut at its own line ends.
    if (info.mode == wire::SessionMode::Pty) lines = sessions::terminal_text_lines(lines, starts_text_line);
    co_return sm::SessionExport{id, sessions::session_export_filename(info),
                                sessions::session_export_content(info, lines)};
}

}  // namespace velk::sessions
