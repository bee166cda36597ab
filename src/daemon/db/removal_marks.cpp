#include "daemon/db/removal_marks.hpp"

#include "daemon/db/connection.hpp"
#include "daemon/db/db_time.hpp"

namespace velk::db {

namespace {

struct Queries {
    const char* copy_time;  // the time of the row's copy
    const char* remove;
};

Queries queries(MarkedTable table) {
    switch (table) {
        case MarkedTable::projects:
            return {"SELECT COALESCE(updated_at, created_at) FROM projects WHERE id = ?1", "DELETE FROM projects WHERE id = ?1"};
        case MarkedTable::teams:
            return {"SELECT COALESCE(updated_at, created_at) FROM teams WHERE id = ?1", "DELETE FROM teams WHERE id = ?1"};
        case MarkedTable::ssh_connections:
            return {"SELECT updated_at FROM ssh_connections WHERE id = ?1", "DELETE FROM ssh_connections WHERE id = ?1"};
        case MarkedTable::ssh_credentials:
            return {"SELECT updated_at FROM ssh_credentials WHERE id = ?1", "DELETE FROM ssh_credentials WHERE id = ?1"};
        case MarkedTable::agent_docs:
            return {"SELECT updated_at FROM agent_docs WHERE id = ?1", "DELETE FROM agent_docs WHERE id = ?1"};
        case MarkedTable::agent_assets:
            return {"SELECT updated_at FROM agent_assets WHERE id = ?1", "DELETE FROM agent_assets WHERE id = ?1"};
    }
    return {};
}

}  // namespace

const char* marked_kind(MarkedTable table) {
    switch (table) {
        case MarkedTable::projects: return "project";
        case MarkedTable::teams: return "team";
        case MarkedTable::ssh_connections: return "ssh_connection";
        case MarkedTable::ssh_credentials: return "ssh_credential";
        case MarkedTable::agent_docs: return "agent_doc";
        case MarkedTable::agent_assets: return "agent_asset";
    }
    return "";
}

void delete_marked_row(Connection& c, MarkedTable table, const std::string& id) {
    const Queries q = queries(table);
    std::optional<SystemTime> copy;
    {
        Statement s = c.cached(q.copy_time);
        s.bind(1, id);
        if (!s.step()) return;
        if (auto text = s.optional_text(0)) copy = parse_db_time_lenient(*text);
    }
    const std::string kind = marked_kind(table);
    if (copy) {
        Statement kept = c.cached("SELECT removed_at FROM removal_marks WHERE kind = ?1 AND id = ?2");
        kept.bind_all(kind, id);
        std::optional<SystemTime> later;
        if (kept.step()) later = parse_db_time(kept.text(0));
        if (!later || *later < *copy)
            c.cached("INSERT OR REPLACE INTO removal_marks (kind, id, removed_at) VALUES (?1, ?2, ?3)")
                .bind_all(kind, id, format_db_time(*copy))
                .run();
    }
    c.cached(q.remove).bind(1, id).run();
}

}  // namespace velk::db
