#include "daemon/db/sessions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "daemon/db/db_time.hpp"
#include "daemon/db/row_helpers.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::db {
namespace {

std::optional<SessionMode> parse_mode(std::string_view s) {
    if (s == "Pty" || s == "ClaudeCode" || s == "claude_code") return SessionMode::pty;
    if (s == "Sdk") return SessionMode::sdk;
    if (s == "Adopted") return SessionMode::adopted;
    return std::nullopt;
}

std::optional<AgentProvider> parse_provider(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "claude") return AgentProvider::claude;
    if (s == "codex") return AgentProvider::codex;
    if (s == "opencode") return AgentProvider::open_code;
    if (s == "openrouter") return AgentProvider::open_router;
    return std::nullopt;
}

std::optional<std::string> uuid_text(const std::optional<Uuid>& id) {
    return id ? std::optional(id->to_string()) : std::nullopt;
}

// The columns whose read failure makes a row malformed.
struct StrictColumns {
    std::string id, mode, working_dir, created_at, last_active;
    std::optional<std::string> name, model, project_id, kind, team_id, project_root;
    std::optional<std::int64_t> adopted_pid;
    bool is_team_leader = false;
};

StrictColumns read_strict(const Statement& s) {
    StrictColumns r;
    r.id = s.text(0);
    r.name = s.optional_text(1);
    r.mode = s.text(2);
    r.working_dir = s.text(3);
    r.model = s.optional_text(4);
    s.optional_text(5);  // extra_args: read for validity only
    r.created_at = s.text(6);
    r.last_active = s.text(7);
    r.adopted_pid = s.optional_int64(8);
    r.project_id = s.optional_text(9);
    r.kind = s.optional_text(10);
    r.team_id = s.optional_text(11);
    r.is_team_leader = s.boolean(12);
    r.project_root = s.optional_text(13);
    return r;
}

}  // namespace

std::string_view session_mode_db_name(SessionMode mode) {
    switch (mode) {
        case SessionMode::pty: return "Pty";
        case SessionMode::sdk: return "Sdk";
        case SessionMode::adopted: return "Adopted";
    }
    return "Pty";
}

std::string_view agent_provider_db_name(AgentProvider provider) {
    switch (provider) {
        case AgentProvider::claude: return "claude";
        case AgentProvider::codex: return "codex";
        case AgentProvider::open_code: return "opencode";
        case AgentProvider::open_router: return "openrouter";
    }
    return "claude";
}

void db_save_session(Database& db, const SessionRow& s, std::string_view extra_args) {
    log::debug("saving session to database", {{"session_id", s.id.to_string()}});
    db.with([&](Connection& c) {
        with_context("failed to save session", [&] {
            auto stmt = c.cached(
                "INSERT OR REPLACE INTO sessions (id, name, mode, working_dir, model, extra_args, "
                "created_at, last_active, adopted_pid, project_id, kind, team_id, is_team_leader, "
                "project_root, tags, hidden, provider) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
            stmt.bind(1, s.id.to_string())
                .bind(2, s.name)
                .bind(3, session_mode_db_name(s.mode))
                .bind(4, s.working_dir)
                .bind(5, s.model)
                .bind(6, extra_args)
                .bind(7, format_db_time(s.created_at))
                .bind(8, format_db_time(s.last_active))
                .bind(9, s.adopted_pid)
                .bind(10, uuid_text(s.project_id))
                .bind(11, s.kind)
                .bind(12, uuid_text(s.team_id))
                .bind(13, s.is_team_leader)
                .bind(14, s.project_root)
                .bind(15, s.tags)
                .bind(16, s.hidden)
                .bind(17, agent_provider_db_name(s.provider))
                .run();
        });
    });
}

namespace {

// While it lives, freed pages are not zeroed: a flood's stored output is tens of MB, and zeroing
// the pages it leaves wrote all of it twice more (log and main file), most of the CPU of its
// session's end. Pages that stay in use are still cleared of the deleted rows, and freed ones are
// overwritten by the next output stored. The connection's own setting comes back after.
class FreedPagesKept {
public:
    explicit FreedPagesKept(Connection& c) : c_(c) {
        auto current = c_.prepare("PRAGMA secure_delete");
        previous_ = current.step() ? current.int64(0) : 0;
        if (previous_ == 1) c_.execute_batch("PRAGMA secure_delete = FAST;");
    }
    ~FreedPagesKept() {
        if (previous_ != 1) return;
        try {
            c_.execute_batch("PRAGMA secure_delete = ON;");
        } catch (const std::exception& e) {
            log::warn("failed to restore secure delete", {{"error", e.what()}});
        }
    }
    FreedPagesKept(const FreedPagesKept&) = delete;
    FreedPagesKept& operator=(const FreedPagesKept&) = delete;

private:
    Connection& c_;
    std::int64_t previous_ = 0;
};

}  // namespace

void db_delete_session(Database& db, const Uuid& id) {
    log::debug("deleting session from database", {{"session_id", id.to_string()}});
    db.with([&](Connection& c) {
        with_context("failed to delete session", [&] {
            const std::string key = id.to_string();
            const FreedPagesKept kept(c);
            // Its stored output goes first, a few hundred lines at a time with the cache given
            // back after each: deleted at once with the row, a flood's lines filled the whole
            // page cache (32 MiB) until the next release. Sessions left with part of their
            // output are all removed at the next start.
            for (;;) {
                c.cached(
                     "DELETE FROM session_output WHERE id IN "
                     "(SELECT id FROM session_output WHERE session_id = ?1 LIMIT 256)")
                    .bind(1, key)
                    .run();
                const bool more = c.changes() > 0;
                sqlite3_db_release_memory(c.handle());
                if (!more) break;
            }
            c.cached("DELETE FROM sessions WHERE id = ?1").bind(1, key).run();
        });
    });
}

std::int64_t db_delete_all_sessions(Database& db) {
    return db.with([](Connection& c) {
        return with_context("failed to delete all sessions on startup", [&] {
            c.cached("DELETE FROM sessions").run();
            return c.changes();
        });
    });
}

std::vector<SessionRow> db_load_sessions(Database& db) {
    log::debug("loading all sessions from database");
    auto sessions = db.with([](Connection& c) {
        Statement stmt = with_context("failed to prepare session load", [&] {
            return c.cached(
                "SELECT id, name, mode, working_dir, model, extra_args, created_at, last_active, "
                "adopted_pid, project_id, kind, team_id, is_team_leader, project_root, tags, hidden, "
                "provider FROM sessions");
        });
        std::vector<SessionRow> out;
        const auto now = now_utc();
        while (step_or_warn(stmt, "skipping malformed session row")) {
            StrictColumns r;
            try {
                r = read_strict(stmt);
            } catch (const std::exception& e) {
                log::warn("skipping malformed session row", {{"error", e.what()}});
                continue;
            }
            std::string tags = stmt.text_or(14, kDefaultTags);
            bool hidden = false;
            try {
                hidden = stmt.boolean(15);
            } catch (const std::exception&) {
            }
            std::string provider_text = stmt.text_or(16, kDefaultProvider);

            auto id = parse_uuid_lenient(r.id);
            if (!id) continue;
            auto mode = parse_mode(r.mode);
            if (!mode) {
                log::warn("unknown session mode, skipping", {{"mode", r.mode}, {"session_id", r.id}});
                continue;
            }
            auto provider = parse_provider(provider_text);
            if (!provider) {
                log::warn("unknown agent provider, defaulting to claude",
                          {{"provider", provider_text}, {"session_id", r.id}});
            }

            SessionRow s;
            s.id = *id;
            s.name = std::move(r.name);
            s.mode = *mode;
            s.working_dir = std::move(r.working_dir);
            s.model = std::move(r.model);
            s.created_at = parse_db_time(r.created_at).value_or(now);
            s.last_active = parse_db_time(r.last_active).value_or(now);
            if (r.adopted_pid) s.adopted_pid = static_cast<std::uint32_t>(*r.adopted_pid);
            if (r.project_id) s.project_id = parse_uuid_lenient(*r.project_id);
            s.kind = std::move(r.kind);
            if (r.team_id) s.team_id = parse_uuid_lenient(*r.team_id);
            s.is_team_leader = r.is_team_leader;
            s.project_root = std::move(r.project_root);
            s.tags = std::move(tags);
            s.hidden = hidden;
            s.provider = provider.value_or(AgentProvider::claude);
            out.push_back(std::move(s));
        }
        return out;
    });
    log::debug("loaded sessions from database", {{"count", sessions.size()}});
    return sessions;
}

void db_update_session_kind(Database& db, const Uuid& id, std::string_view kind_json) {
    db.with([&](Connection& c) {
        with_context("failed to update session kind", [&] {
            c.cached("UPDATE sessions SET kind = ?1 WHERE id = ?2").bind_all(kind_json, id.to_string()).run();
        });
    });
}

void db_update_session_name(Database& db, const Uuid& id, const std::optional<std::string>& name,
                            SystemTime last_active) {
    db.with([&](Connection& c) {
        with_context("failed to update session name", [&] {
            c.cached("UPDATE sessions SET name = ?1, last_active = ?2 WHERE id = ?3")
                .bind_all(name, format_db_time(last_active), id.to_string())
                .run();
        });
    });
}

void db_update_session_tags(Database& db, const Uuid& id, std::string_view tags_json) {
    db.with([&](Connection& c) {
        with_context("failed to update session tags", [&] {
            c.cached("UPDATE sessions SET tags = ?1 WHERE id = ?2").bind_all(tags_json, id.to_string()).run();
        });
    });
}

void db_update_session_resume_id(Database& db, const Uuid& id, std::string_view resume_id) {
    db.with([&](Connection& c) {
        with_context("failed to update session resume id", [&] {
            c.cached("UPDATE sessions SET resume_id = ?1 WHERE id = ?2").bind_all(resume_id, id.to_string()).run();
        });
    });
}

void db_clear_session_resume_id(Database& db, const Uuid& id) {
    db.with([&](Connection& c) {
        with_context("failed to clear session resume id", [&] {
            c.cached("UPDATE sessions SET resume_id = NULL WHERE id = ?1").bind(1, id.to_string()).run();
        });
    });
}

std::map<Uuid, std::string> db_load_session_resume_ids(Database& db) {
    return db.with([](Connection& c) {
        Statement stmt = with_context("failed to prepare resume id load", [&] {
            return c.cached("SELECT id, resume_id FROM sessions WHERE resume_id IS NOT NULL");
        });
        std::map<Uuid, std::string> out;
        while (step_or_end(stmt)) {
            try {
                auto id = parse_uuid_lenient(stmt.text(0));
                auto resume = stmt.text(1);
                if (id) out.emplace(*id, std::move(resume));
            } catch (const std::exception&) {
            }
        }
        return out;
    });
}

}  // namespace velk::db
