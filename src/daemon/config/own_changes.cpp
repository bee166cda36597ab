#include "daemon/config/own_changes.hpp"

#include <memory>

namespace velk {

namespace {

using toml_write::Table;
using toml_write::Value;

const Value* entry_at(const Table& t, const std::string& key) {
    for (const auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

Value* entry_at(Table& t, const std::string& key) {
    for (auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

bool holds_table(const Value* v) { return v && v->kind == Value::Kind::table; }

void walk_changes(const Table& before, const Table& after, KeyPath& path, OwnChanges& out) {
    static const Table empty;
    auto visit = [&](const std::string& key, const Value* was, const Value* now) {
        path.push_back(key);
        if ((holds_table(was) || !was) && (holds_table(now) || !now) && (holds_table(was) || holds_table(now))) {
            walk_changes(holds_table(was) ? *was->table : empty, holds_table(now) ? *now->table : empty, path, out);
        } else if (!(was && now && *was == *now)) {
            OwnChange change;
            if (was) change.before = *was;
            if (now) change.after = *now;
            out.emplace(path, std::move(change));
        }
        path.pop_back();
    };
    for (const auto& [key, now] : after.entries)
        if (!now.is_verbatim()) visit(key, entry_at(before, key), &now);
    for (const auto& [key, was] : before.entries)
        if (!was.is_verbatim() && !entry_at(after, key)) visit(key, &was, nullptr);
}

}  // namespace

OwnChanges changed_keys(const Table& before, const Table& after) {
    OwnChanges out;
    KeyPath path;
    walk_changes(before, after, path, out);
    return out;
}

std::optional<Value> value_at(const Table& table, const KeyPath& path) {
    const Table* at = &table;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Value* v = entry_at(*at, path[i]);
        if (!v) return std::nullopt;
        if (i + 1 == path.size()) return *v;
        if (!holds_table(v)) return std::nullopt;
        at = v->table.get();
    }
    return std::nullopt;
}

void set_value_at(Table& table, const KeyPath& path, const std::optional<Value>& value) {
    if (path.empty()) return;
    Table* at = &table;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Value* v = entry_at(*at, path[i]);
        if (!v) {
            if (!value) return;
            at->add(path[i], Table{});
            v = &at->entries.back().second;
        } else if (!holds_table(v)) {
            return;
        }
        at = v->table.get();
    }
    Value* v = entry_at(*at, path.back());
    if (value && v) {
        *v = *value;
    } else if (value) {
        at->entries.emplace_back(path.back(), *value);
    } else if (v) {
        std::erase_if(at->entries, [&](const auto& e) { return &e.second == v; });
    }
}

std::string key_path_text(const KeyPath& path) {
    std::string out;
    for (const auto& step : path) out += (out.empty() ? "" : ".") + step;
    return out;
}

}  // namespace velk
