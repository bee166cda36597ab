/*
 * Turns a database's schema and rows into a map of text entries, and lists where two such maps
 * differ. describe_schema records the objects of the main and temp schemas, then adds the columns,
 * foreign keys, index keys and rows of each main table. The helpers all write into the one map,
 * under keys that start with the kind of thing described. CREATE text goes through normalized_sql
 * first, so its wrapping and indentation outside quotes do not count as a difference.
 */
#include "schema_layout.hpp"

#include <cctype>

namespace velk::db::test {
namespace {

// Doubles quotes inside the name, so a"b becomes "a""b". describe_rows needs this because table
// and column names cannot be bound as parameters.
std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::vector<std::string> main_tables(Connection& conn) {
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    return collect_rows(stmt, [](const Statement& r) { return r.text(0); });
}

void describe_objects(Connection& conn, SchemaLayout& out) {
    // The prefix keeps a temp table apart from a main table of the same name: "temp table t" and
    // "table t".
    auto stmt = conn.prepare(
        "SELECT '', type, name, tbl_name, sql FROM sqlite_master "
        "UNION ALL SELECT 'temp ', type, name, tbl_name, sql FROM sqlite_temp_master");
    while (stmt.step()) {
        auto sql = stmt.optional_text(4);
        out[stmt.text(0) + stmt.text(1) + " " + stmt.text(2)] =
            "on " + stmt.text(3) + ": " + (sql ? normalized_sql(*sql) : "(no sql)");
    }
}

// Hidden and generated columns included, each with its position: a column added in the wrong
// place shows as moved.
void describe_columns(Connection& conn, const std::string& table, SchemaLayout& out) {
    auto stmt = conn.prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)");
    stmt.bind(1, table);
    while (stmt.step()) {
        std::string what = "#" + std::to_string(stmt.int64(0)) + " " + stmt.text(2);
        if (stmt.int64(3)) what += " NOT NULL";
        if (auto d = stmt.optional_text(4)) what += " DEFAULT " + *d;
        // pk is the column's place in the primary key counted from 1, and 0 outside it, so the
        // second column of a composite key shows PK2.
        if (auto pk = stmt.int64(5)) what += " PK" + std::to_string(pk);
        if (auto hidden = stmt.int64(6)) what += " hidden " + std::to_string(hidden);
        out["column " + table + "." + stmt.text(1)] = what;
    }
}

void describe_foreign_keys(Connection& conn, const std::string& table, SchemaLayout& out) {
    auto stmt = conn.prepare(
        "SELECT group_concat(\"from\", ', '), \"table\", group_concat(COALESCE(\"to\", '<key>'), ', '), "
        "on_update, on_delete, match FROM (SELECT * FROM pragma_foreign_key_list(?1) ORDER BY id, seq) "
        "GROUP BY id ORDER BY id");
    stmt.bind(1, table);
    while (stmt.step()) {
        out["foreign key " + table + "(" + stmt.text(0) + ")"] = "-> " + stmt.text(1) + "(" + stmt.text(2) +
                                                                 ") ON UPDATE " + stmt.text(3) + " ON DELETE " +
                                                                 stmt.text(4) + " MATCH " + stmt.text(5);
    }
}

// Automatic indexes too: they have no CREATE text, so their keys are all that tells them apart.
void describe_indexes(Connection& conn, const std::string& table, SchemaLayout& out) {
    auto list = conn.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)");
    list.bind(1, table);
    while (list.step()) {
        const std::string name = list.text(0);
        // index_xinfo also lists columns the index merely carries, such as the rowid; key = 1
        // keeps the real keys. An expression has no name.
        auto keys = conn.prepare(
            "SELECT COALESCE(name, '<expression>'), \"desc\", coll FROM pragma_index_xinfo(?1) "
            "WHERE key = 1 ORDER BY seqno");
        keys.bind(1, name);
        std::string what = table + "(";
        for (bool first = true; keys.step(); first = false) {
            what += (first ? "" : ", ") + keys.text(0) + (keys.int64(1) ? " DESC" : "");
            if (keys.text(2) != "BINARY") what += " COLLATE " + keys.text(2);
        }
        what += ")";
        if (list.int64(1)) what += " unique";
        what += " from " + list.text(2);
        if (list.int64(3)) what += " partial";
        out["keys of index " + name] = what;
    }
}

// A row is named by its quoted values, so a seeded 44 and a seeded '44' differ; the value counts
// copies.
void describe_rows(Connection& conn, const std::string& table, SchemaLayout& out) {
    std::string values;
    {
        auto cols = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        cols.bind(1, table);
        while (cols.step()) {
            // Builds quote("a") || ', ' || quote("b"). quote() turns NULL into the word NULL,
            // without which one NULL would blank the whole row's text.
            values += (values.empty() ? "" : " || ', ' || ") + std::string("quote(") + quoted_name(cols.text(0)) + ")";
        }
    }
    if (values.empty()) return;
    auto rows = conn.prepare("SELECT " + values + ", COUNT(*) FROM " + quoted_name(table) + " GROUP BY 1");
    while (rows.step()) {
        out["row " + table + " (" + rows.text(0) + ")"] = "x" + std::to_string(rows.int64(1));
    }
}

}  // namespace

SchemaLayout describe_schema(Connection& conn) {
    SchemaLayout out;
    describe_objects(conn, out);
    for (const auto& table : main_tables(conn)) {
        describe_columns(conn, table, out);
        describe_foreign_keys(conn, table, out);
        describe_indexes(conn, table, out);
        describe_rows(conn, table, out);
    }
    return out;
}

// Drops white space next to brackets and before commas, puts one space after each comma and
// shrinks other runs to one space. "t (", a line break, "a  INT ,b TEXT )" becomes "t(a INT, b
// TEXT)".
std::string normalized_sql(std::string_view sql) {
    std::string out;
    bool pending_space = false;
    auto tight = [](char c) { return c == '(' || c == ')' || c == ','; };
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            pending_space = true;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A quoted string or name is kept to the letter, its doubled quotes included.
            const char close = c == '[' ? ']' : c;
            while (end < sql.size()) {
                // A closing quote followed by another is a doubled one and both are stepped over,
                // so 'it''s' stays one piece. Square brackets have no doubling, and an unclosed
                // quote runs to the end of the text.
                if (sql[end++] != close) continue;
                if (close == ']' || end == sql.size() || sql[end] != close) break;
                ++end;
            }
        }
        // A comma has already added its own space, hence the check for one at the end of the
        // output.
        if (pending_space && !tight(c) && !out.empty() && out.back() != '(' && out.back() != ' ') {
            out += ' ';
        }
        pending_space = false;
        out.append(sql.substr(i, end - i));
        if (c == ',') out += ' ';
        i = end;
    }
    return out;
}

// Walks both maps side by side, which relies on their keys being in ascending order.
std::vector<std::string> layout_differences(const SchemaLayout& a, std::string_view a_name, const SchemaLayout& b,
                                            std::string_view b_name) {
    std::vector<std::string> out;
    auto only = [&](const auto& item, std::string_view name) {
        out.push_back(item.first + ": only in " + std::string(name) + " (" + item.second + ")");
    };
    auto ia = a.begin();
    auto ib = b.begin();
    while (ia != a.end() || ib != b.end()) {
        // The smaller key cannot turn up later in the other map, so it is missing there; the same
        // holds once the other map has run out.
        if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
            only(*ia++, a_name);
        } else if (ia == a.end() || ib->first < ia->first) {
            only(*ib++, b_name);
        } else {
            if (ia->second != ib->second) {
                out.push_back(ia->first + ": " + ia->second + " in " + std::string(a_name) + ", " + ib->second +
                              " in " + std::string(b_name));
            }
            ++ia;
            ++ib;
        }
    }
    return out;
}

}  // namespace velk::db::test
