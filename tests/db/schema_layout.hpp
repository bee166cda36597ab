#pragma once
// A database's layout as named items, for telling two ways of building a schema apart.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/connection.hpp"

namespace velk::db::test {

// Item ("table sessions", "column sessions.kind", "keys of index idx_x", "foreign key t(a)",
// "row metadata ('schema_version', '44')") -> what it is there.
using SchemaLayout = std::map<std::string, std::string>;

// Every object of the main and temp schemas with its normalized CREATE text, and for every main
// table its columns, foreign keys, index keys and rows.
SchemaLayout describe_schema(Connection& conn);

// CREATE text as ALTER TABLE and hand-written statements agree on it: white space outside quotes
// folded to one space, none beside parentheses and commas, one after a comma.
std::string normalized_sql(std::string_view sql);

// One line per item that differs: "<item>: only in <name> (<what>)" or
// "<item>: <what> in <a_name>, <what> in <b_name>", in item order.
std::vector<std::string> layout_differences(const SchemaLayout& a, std::string_view a_name, const SchemaLayout& b,
                                            std::string_view b_name);

}  // namespace velk::db::test
