#include "daemon/config/own_changes.hpp"

#include <memory>

namespace velk {

namespace {

using toml_write::Table;
using toml_write::Value;

const Value* find(const Table& t, const std::string& key) {
    for (const auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

Value* find(Table& t, const std::string& key) {
    for (auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

bool is_table(const Value* v) { return v && v->kind == Value::Kind::table; }

void walk(const Table& before, const Table& after, KeyPath& path, OwnChanges& out) {
    static const Table empty;
    auto visit = [&](const std::string& key, const Value* was, const Value* now) {
        path.push_back(key);
        if ((is_table(was) || !was) && (is_table(now) || !now) && (is_table(was) || is_table(now))) {
            walk(is_table(was) ? *was->table : empty, is_table(now) ? *now->table : empty, path, out);
        } else if (!(was && now && *was == *now)) {
            OwnChange change;
            if (was) change.before = *was;
            if (now) change.after = *now;
            out.emplace(path, std::move(change));
        }
        path.pop_back();
    };
    for (const auto& [key, now] : after.entries)
        if (!now.is_verbatim()) visit(key, find(before, key), &now);
    for (const auto& [key, was] : before.entries)
        if (!was.is_verbatim() && !find(after, key)) visit(key, &was, nullptr);
}

}  // namespace

OwnChanges changed_keys(const Table& before, const Table& after) {
    OwnChanges out;
    KeyPath path;
    walk(before, after, path, out);
    return out;
}

std::optional<Value> value_at(const Table& table, const KeyPath& path) {
    const Table* at = &table;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Value* v = find(*at, path[i]);
        if (!v) return std::nullopt;
        if (i + 1 == path.size()) return *v;
        if (!is_table(v)) return std::nullopt;
        at = v->table.get();
    }
    return std::nullopt;
}

void set_value_at(Table& table, const KeyPath& path, const std::optional<Value>& value) {
    if (path.empty()) return;
    Table* at = &table;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Value* v = find(*at, path[i]);
        if (!v) {
            if (!value) return;
            at->add(path[i], Table{});
            v = &at->entries.back().second;
        } else if (!is_table(v)) {
            return;
        }
        at = v->table.get();
    }
    Value* v = find(*at, path.back());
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
