#include "daemon/config/config_text_edit.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/toml_reader.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

using toml_write::Table;
using toml_write::Value;
using Kind = Value::Kind;

const Value* find(const Table& t, std::string_view key) {
    for (const auto& [k, v] : t.entries)
        if (k == key && !v.is_verbatim()) return &v;
    return nullptr;
}

bool agree(const Value* a, const Value* b) { return a && b ? *a == *b : !a && !b; }

const Table& empty_table() {
    static const Table empty;
    return empty;
}

const Table& table_of(const Value* v) { return v && v->kind == Kind::table ? *v->table : empty_table(); }

using config_keys::alias_of;

// The file's text by lines.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {
        std::size_t start = 0;
        while (true) {
            starts_.push_back(start);
            const auto nl = text.find('\n', start);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        if (!text.empty() && text.back() == '\n') starts_.pop_back();  // no line after the last newline
    }
    std::size_t count() const { return starts_.size(); }
    std::size_t size() const { return text_.size(); }
    char at(std::size_t offset) const { return offset < text_.size() ? text_[offset] : '\0'; }
    std::size_t offset(const toml::source_position& p) const { return toml_read::byte_offset(text_, p); }
    std::size_t begin(std::size_t line) const { return line >= 1 && line <= count() ? starts_[line - 1] : size(); }
    // Just after the newline that ends `line`.
    std::size_t after(std::size_t line) const { return line < count() ? starts_[line] : size(); }
    std::string_view text(std::size_t line) const {
        const std::size_t b = begin(line), e = after(line);
        std::string_view out = text_.substr(b, e - b);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
        return out;
    }
    bool blank(std::size_t line) const { return text(line).find_first_not_of(" \t") == std::string_view::npos; }
    bool comment(std::size_t line) const {
        const auto t = text(line);
        const auto first = t.find_first_not_of(" \t");
        return first != std::string_view::npos && t[first] == '#';
    }
    bool ends_with_newline() const { return text_.empty() || text_.back() == '\n'; }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;  // of each line, line 1 first
};

struct Found {
    const toml::node* node = nullptr;
    toml::source_region key;
};

// Where a table of the file stands and how it is written there.
struct Place {
    enum Form { root, header, element, dotted, implicit, inline_table };
    const toml::table* table = nullptr;
    Form form = root;
    std::string path;          // key texts from the root, for headers
    std::string prefix;        // in a dotted table, the key texts before its own keys
    std::string raw;           // the keys from the root as read, for the rules of one table
    std::size_t key_at = 0;    // where a new key line goes
    std::size_t block_at = 0;  // where a new table goes
    bool gap_after = false;    // new keys stand right before a header: a blank line after them
    bool lines() const { return form != inline_table; }
};

class Editor {
public:
    Editor(std::string_view text, const toml::table& root)
        : text_(text), lines_(text), root_(root), crlf_(ends_lines_with_crlf(text)) {
        // New tables go before the comments that end the file: those stay its end.
        std::size_t last = lines_.count();
        while (last > 0 && (lines_.blank(last) || lines_.comment(last))) --last;
        end_ = last > 0 ? lines_.after(last) : lines_.size();
    }

    Place root_place() const {
        Place p;
        p.table = &root_;
        p.form = Place::root;
        p.block_at = end_;
        std::size_t last = 0, first_header = 0;
        for (const auto& [key, node] : root_) {
            if (!headed(node)) last = std::max(last, last_line(node));
            // A table may be opened after its own sub-tables: the first header of all counts.
            const std::size_t line = first_header_line(node);
            if (line > 0 && (first_header == 0 || line < first_header)) first_header = line;
        }
        if (last > 0) {
            p.key_at = lines_.after(last);
        } else if (first_header > 0) {
            // Above the comments that introduce the first table.
            std::size_t line = first_header;
            while (line > 1 && lines_.comment(line - 1)) --line;
            p.key_at = lines_.begin(line);
            p.gap_after = true;
        } else {
            p.key_at = lines_.size();
        }
        return p;
    }

    void table(const Place& at, const Table& base, const Table& doc, const Table& next) {
        std::string pending;  // the new keys of a table that no header of its own opens
        bool inserted = false;
        for (const auto& [key, nv] : next.entries) {
            if (nv.is_verbatim()) continue;
            const Value* bv = find(base, key);
            const Value* dv = find(doc, key);
            if (agree(bv, &nv) || agree(dv, &nv)) continue;
            const Found f = lookup(at, key);
            if (nv.kind == Kind::table) {
                if (f.node && f.node->is_table()) {
                    table(child(at, key, *f.node->as_table()), table_of(bv), table_of(dv), *nv.table);
                } else if (f.node) {
                    replace_value(at, f, nv);
                } else {
                    add(at, key, nv, pending, inserted);
                }
                continue;
            }
            if (nv.kind == Kind::tables && f.node && headed(*f.node)) {
                list(at, key, *f.node->as_array(), dv, nv);
                continue;
            }
            if (nv.kind == Kind::tables && f.node && at.lines() && !nv.tables.empty()) {
                // `key = []` or an inline list becomes tables of their own.
                remove(at, f, nullptr);
                add(at, key, nv, pending, inserted);
                continue;
            }
            if (f.node)
                replace_value(at, f, nv);
            else
                add(at, key, nv, pending, inserted);
        }
        for (const auto& [key, bv] : base.entries) {
            if (bv.is_verbatim() || find(next, key)) continue;
            const Found f = lookup(at, key);
            if (f.node) remove(at, f, &bv);
        }
        if (!pending.empty()) append_block("[" + at.path + "]\n" + pending, end_);
        if (inserted && at.gap_after) insert(at.key_at, "\n");
    }

    std::string result() {
        std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
            if (a.begin != b.begin) return a.begin < b.begin;
            // What goes in before what goes out; keys before the tables that follow them.
            if ((a.end > a.begin) != (b.end > b.begin)) return a.end == a.begin;
            return a.block < b.block;
        });
        std::string out;
        std::size_t pos = 0;
        for (const auto& e : edits_) {
            if (e.begin < pos) throw Error("two changes of config.toml overlap");
            out.append(text_.substr(pos, e.begin - pos));
            // The lines the daemon adds end as the file's own do.
            out += crlf_ ? with_crlf(e.text) : e.text;
            pos = e.end;
        }
        out.append(text_.substr(pos));
        return out;
    }

private:
    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string text;
        bool block = false;  // a table of its own
    };

    // A table opened by a `[header]` of its own (not one that a deeper header implies).
    bool is_header(const toml::table& t) const {
        if (t.is_inline() || lines_.at(lines_.offset(t.source().begin)) != '[') return false;
        const auto& begin = t.source().begin;
        for (const auto& [key, child] : t) {
            const auto& b = child.source().begin;
            if ((child.is_table() || child.is_array()) && b.line == begin.line && b.column == begin.column)
                return false;
        }
        return true;
    }
    bool opens_with_bracket(const toml::table& t) const {
        return !t.is_inline() && lines_.at(lines_.offset(t.source().begin)) == '[';
    }
    // Standing under headers of its own: a headed table, one that deeper headers imply, or a
    // list of headed tables.
    bool headed(const toml::node& n) const {
        if (const auto* t = n.as_table()) return opens_with_bracket(*t);
        if (const auto* a = n.as_array()) {
            if (a->empty()) return false;
            return std::all_of(a->begin(), a->end(), [&](const toml::node& e) {
                const auto* t = e.as_table();
                return t && opens_with_bracket(*t);
            });
        }
        return false;
    }
    // The first line of a header that opens `n` or a table below it.
    std::size_t first_header_line(const toml::node& n) const {
        std::size_t first = headed(n) && n.is_table() ? n.source().begin.line : 0;
        auto earlier = [&](std::size_t line) {
            if (line > 0 && (first == 0 || line < first)) first = line;
        };
        if (const auto* t = n.as_table(); t && !t->is_inline()) {
            for (const auto& [key, c] : *t) earlier(first_header_line(c));
        } else if (const auto* a = n.as_array(); a && headed(n)) {
            for (const auto& e : *a) earlier(first_header_line(e));
        }
        return first;
    }
    // The last line of `n`, not counting what stands under headers of its own.
    std::size_t last_line(const toml::node& n) const {
        std::size_t last = n.source().end.line;
        if (const auto* t = n.as_table(); t && !t->is_inline()) {
            for (const auto& [key, c] : *t)
                if (!headed(c)) last = std::max(last, last_line(c));
        }
        return last;
    }

    Found lookup(const Place& at, std::string_view key) const {
        for (const auto& [k, node] : *at.table)
            if (k.str() == key) return {&node, k.source()};
        if (at.form == Place::root)
            if (auto alias = alias_of(key))
                for (const auto& [k, node] : *at.table)
                    if (k.str() == *alias) return {&node, k.source()};
        return {};
    }

    Place child(const Place& at, std::string_view key, const toml::table& t) const {
        Place p;
        p.table = &t;
        const std::string text = toml_write::key_text(key);
        p.path = at.path.empty() ? text : at.path + "." + text;
        p.raw = at.raw.empty() ? std::string(key) : at.raw + "." + std::string(key);
        p.block_at = at.block_at;
        if (!at.lines() || t.is_inline()) {
            p.form = Place::inline_table;
        } else if (is_header(t)) {
            p.form = Place::header;
            p.key_at = lines_.after(last_line(t));
            p.block_at = end_;
        } else if (opens_with_bracket(t)) {
            p.form = Place::implicit;
            p.block_at = end_;
        } else {
            p.form = Place::dotted;
            p.prefix = (at.form == Place::dotted ? at.prefix : std::string()) + text + ".";
            p.key_at = lines_.after(last_line(t));
        }
        return p;
    }

    Place element(const Place& at, std::string_view key, const toml::table& t) const {
        Place p = child(at, key, t);
        p.form = Place::element;
        p.prefix.clear();
        p.key_at = lines_.after(last_line(t));
        p.block_at = p.key_at;
        return p;
    }

    void insert(std::size_t at, std::string text) { edits_.push_back({at, at, std::move(text)}); }
    void insert_block(std::size_t at, std::string text) { edits_.push_back({at, at, std::move(text), true}); }
    void replace(std::size_t begin, std::size_t end, std::string text) {
        edits_.push_back({begin, end, std::move(text)});
    }

    // At the end of the file, a missing final newline comes first.
    std::string at_end(std::size_t at, std::string text) {
        if (at == lines_.size() && !lines_.ends_with_newline() && !newline_added_) {
            newline_added_ = true;
            return "\n" + text;
        }
        return text;
    }

    void append_block(std::string block, std::size_t at) {
        const bool first_thing = at == 0 && lines_.size() == 0;
        insert_block(at, at_end(at, (first_thing ? "" : "\n") + std::move(block)));
    }

    void replace_value(const Place& at, const Found& f, const Value& v) {
        replace(lines_.offset(f.node->source().begin), lines_.offset(f.node->source().end),
                toml_write::value_text(v, !at.lines()));
    }

    void add(const Place& at, std::string_view key, const Value& v, std::string& pending, bool& inserted) {
        const std::string text = toml_write::key_text(key);
        if (at.form == Place::inline_table) {
            insert_inline(at, text + " = " + toml_write::value_text(v, true));
            return;
        }
        const std::string path = at.path.empty() ? text : at.path + "." + text;
        if (v.kind == Kind::table) {
            append_block(toml_write::table_text(path, *v.table), at.block_at);
            return;
        }
        if (v.kind == Kind::tables && !v.tables.empty()) {
            for (const auto& e : v.tables) append_block(toml_write::element_text(path, e), at.block_at);
            return;
        }
        const std::string entry = text + " = " + toml_write::value_text(v, false);
        // A key that a list took the place of becomes that list, where it stood.
        if (at.raw == "cluster" && key == "advertise_addresses") {
            if (const Found old = lookup(at, "advertise_address"); old.node) {
                replace(lines_.offset(old.key.begin), lines_.offset(old.node->source().end), entry);
                return;
            }
        }
        const std::string line = at.prefix + entry + "\n";
        if (at.form == Place::implicit) {
            pending += line;
            return;
        }
        insert(at.key_at, at_end(at.key_at, line));
        inserted = true;
    }

    void insert_inline(const Place& at, const std::string& entry) {
        const std::size_t close = lines_.offset(at.table->source().end) - 1;
        if (lines_.at(close) != '}') throw Error("an inline table of config.toml does not end where it was read");
        std::size_t last = close;
        while (last > 0 && (lines_.at(last - 1) == ' ' || lines_.at(last - 1) == '\t')) --last;
        if (last > 0 && lines_.at(last - 1) == '{')
            insert(last, " " + entry + (last == close ? " " : ""));
        else
            insert(last, ", " + entry);
    }

    // Every line from the first to the last, and a blank line before them.
    void remove_lines(std::size_t first, std::size_t last) {
        if (first > 2 && lines_.blank(first - 1) && !lines_.blank(first - 2)) --first;
        replace(lines_.begin(first), lines_.after(last), "");
    }

    void remove(const Place& at, const Found& f, const Value* was) {
        const toml::node& n = *f.node;
        if (const auto* t = n.as_table(); t && at.lines() && !t->is_inline()) {
            const Place p = child(at, key_of(at, n), *t);
            // The keys the record wrote go; what no record knows, and so the header, stays.
            bool unknown = false;
            const Table& known = table_of(was);
            for (const auto& [k, c] : *t) {
                const Value* v = find(known, k.str());
                if (!v) {
                    unknown = true;
                    continue;
                }
                remove(p, Found{&c, k.source()}, v);
            }
            if (!unknown && p.form == Place::header) remove_lines(t->source().begin.line, t->source().begin.line);
            return;
        }
        if (headed(n)) {
            for (const auto& e : *n.as_array()) remove_lines(e.source().begin.line, last_line(e));
            return;
        }
        if (at.lines()) {
            remove_lines(f.key.begin.line, last_line(n));
            return;
        }
        std::size_t begin = lines_.offset(f.key.begin);
        std::size_t end = lines_.offset(n.source().end);
        auto space = [&](std::size_t i) { return lines_.at(i) == ' ' || lines_.at(i) == '\t'; };
        std::size_t after = end;
        while (space(after)) ++after;
        if (lines_.at(after) == ',') {
            ++after;
            while (space(after)) ++after;
            replace(begin, after, "");
            return;
        }
        while (begin > 0 && space(begin - 1)) --begin;
        if (begin > 0 && lines_.at(begin - 1) == ',') --begin;
        replace(begin, end, "");
    }

    std::string key_of(const Place& at, const toml::node& n) const {
        for (const auto& [k, node] : *at.table)
            if (&node == &n) return std::string(k.str());
        return {};
    }

    // A list of headed tables: an entry that stays keeps its text, one whose first key (its name)
    // stays is changed in place, the others go or come.
    void list(const Place& at, std::string_view key, const toml::array& arr, const Value* dv, const Value& nv) {
        if (!dv || dv->kind != Kind::tables || dv->tables.size() != arr.size())
            throw Error("a list of config.toml was not read entry for entry");
        const auto& old = dv->tables;
        const auto& now = nv.tables;
        const std::size_t n = old.size(), m = now.size();
        auto weight = [&](std::size_t i, std::size_t j) {
            if (old[i] == now[j]) return 2;
            if (!old[i].entries.empty() && !now[j].entries.empty() && old[i].entries.front() == now[j].entries.front())
                return 1;
            return 0;
        };
        // The pairs of entries that stand for each other, in order, as many and as alike as can be.
        std::vector<std::vector<int>> best(n + 1, std::vector<int>(m + 1, 0));
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;) {
                best[i][j] = std::max(best[i + 1][j], best[i][j + 1]);
                if (const int w = weight(i, j); w > 0) best[i][j] = std::max(best[i][j], w + best[i + 1][j + 1]);
            }
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0, j = 0; i < n && j < m;) {
            const int w = weight(i, j);
            if (w > 0 && best[i][j] == w + best[i + 1][j + 1])
                pairs.emplace_back(i++, j++);
            else if (best[i + 1][j] >= best[i][j + 1])
                ++i;
            else
                ++j;
        }
        pairs.emplace_back(n, m);
        const std::string path = (at.path.empty() ? "" : at.path + ".") + toml_write::key_text(key);
        auto element_of = [&](std::size_t i) -> const toml::table& { return *arr.get(i)->as_table(); };
        std::size_t i = 0, j = 0;
        for (const auto& [pi, pj] : pairs) {
            for (; i < pi; ++i) remove_lines(element_of(i).source().begin.line, last_line(element_of(i)));
            for (; j < pj; ++j) {
                const std::string text = toml_write::element_text(path, now[j]);
                if (pi > 0) {
                    const std::size_t after = lines_.after(last_line(element_of(pi - 1)));
                    insert_block(after, at_end(after, "\n" + text));
                } else {
                    insert_block(lines_.begin(element_of(0).source().begin.line), text + "\n");
                }
            }
            if (pi < n) table(element(at, key, element_of(pi)), old[pi], old[pi], now[pj]);
            i = pi + 1;
            j = pj + 1;
        }
        // A missing list is not an empty one (the agent patterns have defaults).
        if (now.empty()) insert(at.key_at, at_end(at.key_at, at.prefix + toml_write::key_text(key) + " = []\n"));
    }

    std::string_view text_;
    Lines lines_;
    const toml::table& root_;
    std::vector<Edit> edits_;
    std::size_t end_ = 0;  // where the file's last key or header ends
    bool newline_added_ = false;
    bool crlf_ = false;
};

bool same_value(const Value& a, const Value& b);

bool same_table(const Table& a, const Table& b) {
    std::size_t count_a = 0, count_b = 0;
    for (const auto& [k, v] : a.entries) {
        if (v.is_verbatim()) continue;
        ++count_a;
        const Value* other = find(b, k);
        if (!other || !same_value(v, *other)) return false;
    }
    for (const auto& [k, v] : b.entries) count_b += v.is_verbatim() ? 0 : 1;
    return count_a == count_b;
}

bool same_value(const Value& a, const Value& b) {
    if (a.kind == Kind::table && b.kind == Kind::table) return same_table(*a.table, *b.table);
    if (a.kind == Kind::tables && b.kind == Kind::tables) {
        if (a.tables.size() != b.tables.size()) return false;
        for (std::size_t i = 0; i < a.tables.size(); ++i)
            if (!same_table(a.tables[i], b.tables[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

std::string edit_config_text(std::string_view text, const toml::table& root, const Table& base, const Table& doc,
                             const Table& next) {
    Editor editor(text, root);
    editor.table(editor.root_place(), base, doc, next);
    return editor.result();
}

Table merged_table(const Table& base, const Table& doc, const Table& next) {
    Table out;
    auto changed = [&](std::string_view key) { return !agree(find(base, key), find(next, key)); };
    for (const auto& [key, dv] : doc.entries) {
        if (dv.is_verbatim()) continue;
        if (!changed(key)) {
            out.entries.emplace_back(key, dv);
            continue;
        }
        const Value* nv = find(next, key);
        if (!nv) continue;
        if (nv->kind == Kind::table && dv.kind == Kind::table) {
            out.add(key, merged_table(table_of(find(base, key)), *dv.table, *nv->table));
        } else {
            out.entries.emplace_back(key, *nv);
        }
    }
    for (const auto& [key, nv] : next.entries)
        if (!nv.is_verbatim() && !find(doc, key) && changed(key)) out.entries.emplace_back(key, nv);
    return out;
}

bool same_content(const Table& a, const Table& b) { return same_table(a, b); }

bool ends_lines_with_crlf(std::string_view file_text) {
    const auto nl = file_text.find('\n');
    return nl != std::string_view::npos && nl > 0 && file_text[nl - 1] == '\r';
}

std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace velk
