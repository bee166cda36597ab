#include "daemon/sessions/session_history.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "daemon/config/collection_steps.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/session_output.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/export_text.hpp"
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
constexpr auto kCacheIdle = std::chrono::seconds(300);
constexpr std::size_t kCacheEntries = 32;

struct CacheEntry {
    std::uint64_t generation = 0;
    SharedLines lines;
    std::chrono::steady_clock::time_point last_used;
};

std::mutex g_cache_mutex;
std::map<std::pair<Uuid, std::uint16_t>, CacheEntry> g_cache;

// Lock held.
void maintain_cache() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(g_cache, [&](const auto& e) { return now - e.second.last_used > kCacheIdle; });
    while (g_cache.size() > kCacheEntries) {
        auto oldest = std::min_element(g_cache.begin(), g_cache.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        g_cache.erase(oldest);
    }
}

asio::awaitable<std::vector<std::string>> load_stored(const std::shared_ptr<db::Database>& db, const Uuid& id,
                                                      std::int64_t limit) {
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
};

std::optional<HeldCopy> copy_held(SessionManager& manager, const Uuid& id) {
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
                c.captured.assign(held.lines.begin(), held.lines.end());
                c.last_seq = held.last_seq;
                c.store = held.store;
            });
            c.history = history;
        }
        c.retained = st.history_lines;
        c.is_pty = st.info.mode == wire::SessionMode::Pty;
        c.cols = std::max<std::uint16_t>(st.cols, 1);
        c.rows = std::max<std::uint16_t>(st.rows, 1);
        c.output_seq = s->output()->last_seq();
    });
    return c;
}

struct Snapshot {
    SharedLines lines;
    std::uint64_t generation = 0;
    std::uint16_t cols = 0;
};

asio::awaitable<Snapshot> collapse_screen(const SessionNeeds& state, const Uuid& id,
                                          std::optional<std::uint16_t> client_cols) {
    auto& manager = *state.session_manager;
    auto held = copy_held(manager, id);
    if (!held) {
        auto stored = co_await load_stored(manager.database(), id, -1);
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

SharedLines history_cache_lookup(const Uuid& id, std::uint16_t cols, std::uint64_t generation) {
    std::lock_guard lock(g_cache_mutex);
    maintain_cache();
    auto it = g_cache.find({id, cols});
    if (it == g_cache.end() || it->second.generation != generation) return nullptr;
    it->second.last_used = std::chrono::steady_clock::now();
    return it->second.lines;
}

void history_cache_insert(const Uuid& id, std::uint16_t cols, std::uint64_t generation, SharedLines lines) {
    std::lock_guard lock(g_cache_mutex);
    g_cache[{id, cols}] = CacheEntry{generation, std::move(lines), std::chrono::steady_clock::now()};
    maintain_cache();
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistory>> get_session_history(
    const SessionNeeds& state, Uuid id, std::optional<std::uint64_t> limit, std::optional<std::uint16_t> client_cols,
    std::optional<std::uint32_t> tail_rows) {
    auto& manager = *state.session_manager;
    log::debug(log_target::server_session_handlers, "get_session_history: received request",
               {{"session_id", id.to_string()},
                {"limit", limit ? std::to_string(*limit) : "none"},
                {"tail_rows", tail_rows ? std::to_string(*tail_rows) : "none"}});
    if (limit) {
        const auto db_limit = static_cast<std::int64_t>(*limit);
        auto held = copy_held(manager, id);
        if (!held)
            co_return build_session_history_replies(id, 0, co_await load_stored(manager.database(), id, db_limit));
        auto lines = strip_resize_markers(!held->captured.empty() ? held->captured : held->retained);
        if (!lines.empty()) {
            if (lines.size() > *limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(*limit));
        } else {
            lines = strip_resize_markers(co_await load_stored(manager.database(), id, db_limit));
        }
        co_return build_session_history_replies(id, held->last_seq, lines);
    }
    if (tail_rows) {
        Snapshot snap;
        if (auto held = copy_held(manager, id)) {
            const auto cols = history_columns(client_cols, held->is_pty, held->cols);
            if (auto hit = history_cache_lookup(id, cols, held->output_seq))
                snap = Snapshot{hit, held->output_seq, cols};
        }
        if (!snap.lines) {
            snap = co_await collapse_screen(state, id, client_cols);
            history_cache_insert(id, snap.cols, snap.generation, snap.lines);
        }
        const auto total = snap.lines->size();
        const auto count = std::min<std::size_t>(total, *tail_rows);
        std::vector<std::string> tail(snap.lines->end() - static_cast<std::ptrdiff_t>(count), snap.lines->end());
        co_return build_session_history_replies(id, snap.generation, tail,
                                                HistoryPaging{total, total - count, snap.generation});
    }
    auto snap = co_await collapse_screen(state, id, client_cols);
    co_return build_session_history_replies(id, snap.generation, *snap.lines);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistoryPage>> get_session_history_page(
    const SessionNeeds& state, Uuid id, std::optional<std::uint16_t> client_cols, std::uint64_t generation,
    std::uint64_t before_row, std::uint32_t max_rows) {
    auto& manager = *state.session_manager;
    log::debug(log_target::server_session_handlers, "get_session_history_page: received request",
               {{"session_id", id.to_string()},
                {"generation", generation},
                {"before_row", before_row},
                {"max_rows", max_rows}});
    const std::uint64_t max = std::min(max_rows, kMaxPageRows);
    std::uint16_t cols = client_cols.value_or(0);
    if (auto held = copy_held(manager, id)) cols = history_columns(client_cols, held->is_pty, held->cols);
    SharedLines lines = history_cache_lookup(id, cols, generation);
    if (!lines) {
        auto snap = co_await collapse_screen(state, id, client_cols);
        history_cache_insert(id, snap.cols, snap.generation, snap.lines);
        if (snap.generation != generation)
            co_return sm::SessionHistoryPage{id, snap.generation, 0, snap.lines->size(), {}, true};
        lines = snap.lines;
    }
    const std::uint64_t total = lines->size();
    const std::uint64_t end = std::min(total, before_row);
    const std::uint64_t start = end >= max ? end - max : 0;
    std::vector<std::string> page(lines->begin() + static_cast<std::ptrdiff_t>(start),
                                  lines->begin() + static_cast<std::ptrdiff_t>(end));
    co_return sm::SessionHistoryPage{id, generation, start, total, std::move(page), false};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ExportSession>> export_session(const SessionNeeds& state,
                                                                                            Uuid id) {
    auto& manager = *state.session_manager;
    log::info(log_target::server_session_handlers, "export_session: received request",
              {{"session_id", id.to_string()}});
    SessionPtr s;
    try {
        s = manager.lookups().get_session(id);
    } catch (const std::exception& e) {
        co_return rpc::error_message(std::string("session not found: ") + e.what());
    }
    std::vector<std::string> lines;
    bool starts_text_line = true;
    wire::SessionInfo info;
    const bool local = s->read([&](const SessionState& st) {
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
    if (!local) co_return rpc::error_message("session not found: session " + id.to_string() + " not found");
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
    }
    // A terminal's chunks break wherever a read ended; its export is cut at its own line ends.
    if (info.mode == wire::SessionMode::Pty) lines = sessions::terminal_text_lines(lines, starts_text_line);
    co_return sm::SessionExport{id, sessions::session_export_filename(info),
                                sessions::session_export_content(info, lines)};
}

}  // namespace velk::sessions
