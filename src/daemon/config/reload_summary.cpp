#include "daemon/config/reload_summary.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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

// A table the file leaves out holds its defaults: against one the file gives, only the keys it
// sets to something else changed (a file that opens [agents.claude] changes no other agent).
template <typename T>
void default_missing(std::optional<T>& a, std::optional<T>& b, T defaults) {
    if (a && !b)
        b = std::move(defaults);
    else if (b && !a)
        a = std::move(defaults);
}

}  // namespace

std::string applied_keys_text(const DaemonConfig& before, const DaemonConfig& after) {
    DaemonConfig was = before, now = after;
    default_missing(was.cluster, now.cluster, ClusterSection{});
    default_missing(was.notifications, now.notifications, NotificationsSection{});
    default_missing(was.update, now.update, UpdateSection{});
    if (was.agents.has_value() != now.agents.has_value())
        default_missing(was.agents, now.agents, default_agents_section());
    default_missing(was.openrouter, now.openrouter, OpenRouterSection{});
    default_missing(was.models, now.models, ModelsSection{});
    default_missing(was.notes, now.notes, NotesSection{});
    default_missing(was.tunnel, now.tunnel, TunnelSection{});
    Walk walk;
    walk.tables("", daemon_config_table(was), daemon_config_table(now));
    std::string text;
    for (const auto& item : walk.out) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace velk
