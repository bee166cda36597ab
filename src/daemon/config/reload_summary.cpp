#include "daemon/config/reload_summary.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/config_text_edit.hpp"
#include "daemon/config/config_watcher.hpp"
#include "daemon/config/secret_mask.hpp"
#include "daemon/config/toml_writer.hpp"

namespace velk {
namespace {

using toml_write::Table;
using toml_write::Value;

const Value* find(const Table& t, const std::string& key) {
    for (const auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

struct Walk {
    std::vector<std::string> out;

    void key(const std::string& table, const std::string& name, const Value* now) {
        const std::string path = table.empty() ? name : table + "." + name;
        if (reload_waits_for_restart(path)) return;
        if (!now)
            out.push_back(path + " (removed)");
        else if (is_secret_config_key(table, name))
            out.push_back(path + " (secret)");
        else
            out.push_back(path + "=" + toml_write::value_text(*now, true));
    }

    // Tables are followed key by key; a list of tables is one value.
    void tables(const std::string& table, const Table& before, const Table& after) {
        static const Table empty;
        auto visit = [&](const std::string& name, const Value* was, const Value* now) {
            const bool was_table = was && was->kind == Value::Kind::table;
            const bool now_table = now && now->kind == Value::Kind::table;
            if ((was_table || !was) && (now_table || !now) && (was_table || now_table)) {
                const std::string path = table.empty() ? name : table + "." + name;
                tables(path, was_table ? *was->table : empty, now_table ? *now->table : empty);
                return;
            }
            if (was && now && *was == *now) return;
            key(table, name, now);
        };
        for (const auto& [name, now] : after.entries)
            if (!now.is_verbatim()) visit(name, find(before, name), &now);
        for (const auto& [name, was] : before.entries)
            if (!was.is_verbatim() && !find(after, name)) visit(name, &was, nullptr);
    }
};

}  // namespace

std::string applied_keys_text(const DaemonConfig& before, const DaemonConfig& after) {
    DaemonConfig was = before, now = after;
    // A table the file leaves out holds its defaults: against one the file gives, only the keys it
    // sets to something else changed (a file that opens [agents.claude] changes no other agent).
    config_keys::pair_section_defaults(was, now);
    Walk walk;
    walk.tables("", daemon_config_table(was), daemon_config_table(now));
    std::string text;
    for (const auto& item : walk.out) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace velk
