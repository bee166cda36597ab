#include "daemon/db/removal_marks.hpp"

#include <iterator>

#include "daemon/db/connection.hpp"
#include "daemon/db/db_time.hpp"

namespace velk::db {

namespace {

struct Marked {
    const char* kind;
    const char* copy_time;  // the time of the row's copy
    const char* remove;
};

// By MarkedTable.
constexpr Marked kMarked[] = {
    {"project", "SELECT COALESCE(updated_at, created_at) FROM projects WHERE id = ?1",
     "DELETE FROM projects WHERE id = ?1"},
    {"team", "SELECT COALESCE(updated_at, created_at) FROM teams WHERE id = ?1", "DELETE FROM teams WHERE id = ?1"},
    {"ssh_connection", "SELECT updated_at FROM ssh_connections WHERE id = ?1",
     "DELETE FROM ssh_connections WHERE id = ?1"},
    {"ssh_credential", "SELECT updated_at FROM ssh_credentials WHERE id = ?1",
     "DELETE FROM ssh_credentials WHERE id = ?1"},
    {"agent_doc", "SELECT updated_at FROM agent_docs WHERE id = ?1", "DELETE FROM agent_docs WHERE id = ?1"},
    {"agent_asset", "SELECT updated_at FROM agent_assets WHERE id = ?1", "DELETE FROM agent_assets WHERE id = ?1"},
};

static_assert(std::size(kMarked) == static_cast<std::size_t>(MarkedTable::agent_assets) + 1);

const Marked& marked(MarkedTable table) { return kMarked[static_cast<int>(table)]; }

// The mark of `id` at `at`, unless a later one is kept already.
void keep_mark(Connection& c, const std::string& kind, const std::string& id, SystemTime at) {
    Statement kept = c.cached("SELECT removed_at FROM removal_marks WHERE kind = ?1 AND id = ?2");
    kept.bind_all(kind, id);
    std::optional<SystemTime> later;
    if (kept.step()) later = parse_db_time(kept.text(0));
    if (!later || *later < at)
        c.cached("INSERT OR REPLACE INTO removal_marks (kind, id, removed_at) VALUES (?1, ?2, ?3)")
            .bind_all(kind, id, format_db_time(at))
            .run();
}

}  // namespace

const char* marked_kind(MarkedTable table) { return marked(table).kind; }

void delete_marked_row(Connection& c, MarkedTable table, const std::string& id, std::optional<SystemTime> removed_at,
                       AbsentRow absent) {
    const Marked& q = marked(table);
    std::optional<SystemTime> mark = removed_at;
    {
        Statement s = c.cached(q.copy_time);
        s.bind(1, id);
        if (!s.step()) {
            if (absent == AbsentRow::mark) keep_mark(c, q.kind, id, removed_at.value_or(now_utc()));
            return;
        }
        std::optional<SystemTime> copy;
        if (auto text = s.optional_text(0)) copy = parse_db_time_lenient(*text);
        if (copy && (!mark || *mark < *copy)) mark = copy;
    }
    if (mark) keep_mark(c, q.kind, id, *mark);
    c.cached(q.remove).bind(1, id).run();
}

}  // namespace velk::db
