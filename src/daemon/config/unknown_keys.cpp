#include "daemon/config/unknown_keys.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "daemon/config/config_log.hpp"

namespace velk {
namespace {

using Path = std::vector<TableStep>;

// Where every table of the document stands, as a path from the root.
void index_tables(const toml::table& table, Path& path, std::map<const toml::table*, Path>& out) {
    out.emplace(&table, path);
    for (const auto& [key, node] : table) {
        if (const auto* sub = node.as_table()) {
            path.push_back({std::string(key.str()), std::nullopt});
            index_tables(*sub, path, out);
            path.pop_back();
        } else if (const auto* list = node.as_array()) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto* entry = list->get(i)->as_table();
                if (!entry) continue;
                path.push_back({std::string(key.str()), i});
                index_tables(*entry, path, out);
                path.pop_back();
            }
        }
    }
}

// The file's text with what its tables say about their own place in it.
class Document {
public:
    Document(const toml::table& root, std::string_view text) : text_(text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            line_starts_.push_back(start);
            const auto nl = text.find('\n', start);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        collect_headers(root);
    }

    // A table that a `[header]` or `[[header]]` line opens (not one of `{…}` or of dotted keys).
    bool has_header(const toml::node& node) const {
        const auto* table = node.as_table();
        if (!table || table->is_inline()) return false;
        const std::size_t at = toml_read::byte_offset(text_, node.source().begin);
        return at < text_.size() && text_[at] == '[';
    }

    // The header lines of `node` and of every table below it.
    void headers_below(const toml::node& node, std::set<std::size_t>& lines) const {
        if (has_header(node)) lines.insert(node.source().begin.line);
        if (const auto* table = node.as_table()) {
            for (const auto& [key, child] : *table) headers_below(child, lines);
        } else if (const auto* list = node.as_array()) {
            for (const auto& child : *list) headers_below(child, lines);
        }
    }

    // From the header at `line` to the next one, without the blank lines before that.
    std::string block(std::size_t line) const {
        auto next = headers_.upper_bound(line);
        std::size_t last = next == headers_.end() ? line_starts_.size() : *next - 1;
        while (last > line && is_blank(line_text(last))) --last;
        std::string out;
        for (std::size_t l = line; l <= last; ++l) out.append(line_text(l)).push_back('\n');
        return out;
    }

    // The text from `from` to the end of `last` (a value), with the comment that ends its line.
    std::string span(std::size_t from, const toml::source_position& last) const {
        const std::size_t end = toml_read::byte_offset(text_, last);
        std::string out(text_.substr(from, end > from ? end - from : 0));
        std::string_view rest = line_text(last.line);
        const std::size_t column = end - line_starts_[last.line - 1];
        rest = column < rest.size() ? rest.substr(column) : std::string_view();
        const auto first = rest.find_first_not_of(" \t");
        if (first != std::string_view::npos && rest[first] == '#') out.append(rest);
        return out;
    }

    std::size_t offset(const toml::source_position& pos) const { return toml_read::byte_offset(text_, pos); }
    // Where the key of the line at `pos` starts.
    std::size_t line_start(const toml::source_position& pos) const {
        const std::string_view line = line_text(pos.line);
        const auto first = line.find_first_not_of(" \t");
        return line_starts_[pos.line - 1] + (first == std::string_view::npos ? 0 : first);
    }

private:
    void collect_headers(const toml::node& node) { headers_below(node, headers_); }
    static bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }
    std::string_view line_text(std::size_t line) const {
        if (line == 0 || line > line_starts_.size()) return {};
        const std::size_t start = line_starts_[line - 1];
        const auto nl = text_.find('\n', start);
        std::string_view out = text_.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
        return out;
    }

    std::string_view text_;
    std::vector<std::size_t> line_starts_;  // byte offset of each line, line 1 first
    std::set<std::size_t> headers_;
};

// The end of the last value in `node`.
toml::source_position last_position(const toml::node& node) {
    toml::source_position last = node.source().end;
    auto later = [&](const toml::source_position& p) {
        if (p.line > last.line || (p.line == last.line && p.column > last.column)) last = p;
    };
    if (const auto* table = node.as_table()) {
        for (const auto& [key, child] : *table) later(last_position(child));
    } else if (const auto* list = node.as_array()) {
        for (const auto& child : *list) later(last_position(child));
    }
    return last;
}

struct Texts {
    std::map<std::size_t, std::string> lines;  // by line
    std::set<std::size_t> headers;
};

// A table of dotted keys (`a.b = 1`) standing in a table of lines of its own: each of its values
// is a line that begins with the dotted key, and a sub-table of it may have a header.
void dotted_lines(const Document& doc, const toml::table& table, Texts& out) {
    for (const auto& [key, child] : table) {
        if (doc.has_header(child)) {
            doc.headers_below(child, out.headers);
        } else if (const auto* sub = child.as_table(); sub && !sub->is_inline()) {
            dotted_lines(doc, *sub, out);
        } else {
            out.lines[key.source().begin.line] =
                doc.span(doc.line_start(key.source().begin), last_position(child)) + "\n";
        }
    }
}

bool is_list_of_headed_tables(const Document& doc, const toml::node& node) {
    const auto* list = node.as_array();
    if (!list || list->empty()) return false;
    return std::all_of(list->begin(), list->end(), [&](const toml::node& e) { return doc.has_header(e); });
}

UnknownKey unknown_key(const Document& doc, const toml_read::SkippedKey& skipped, bool lines_of_own, Path path) {
    UnknownKey out;
    out.table = std::move(path);
    out.key = skipped.key;
    out.line = skipped.key_region.begin.line;
    out.suggestion = skipped.nearest;
    out.after = skipped.known_before;
    const toml::node& value = *skipped.value;
    Texts texts;
    out.section = doc.has_header(value) || is_list_of_headed_tables(doc, value);
    if (out.section) {
        doc.headers_below(value, texts.headers);
    } else if (const auto* table = value.as_table(); table && !table->is_inline() && lines_of_own) {
        dotted_lines(doc, *table, texts);
    } else {
        // Also within a `{…}` or a table of dotted keys: from the key to the end of its value.
        texts.lines[out.line] = doc.span(doc.offset(skipped.key_region.begin), last_position(value)) + "\n";
    }
    for (const auto& [line, text] : texts.lines) out.keys_text += text;
    for (std::size_t line : texts.headers) {
        if (!out.tables_text.empty()) out.tables_text += "\n";
        out.tables_text += doc.block(line);
    }
    return out;
}

std::string dotted(const Path& path, std::string_view key) {
    std::string out;
    for (const auto& step : path) {
        if (!out.empty()) out += '.';
        out += step.key;
        if (step.index) out += "[" + std::to_string(*step.index) + "]";
    }
    if (!out.empty()) out += '.';
    out += key;
    return out;
}

// The table of the record's rendering that `path` names; nothing when the record writes none.
toml_write::Table* table_at(toml_write::Table& root, const Path& path) {
    toml_write::Table* at = &root;
    for (const auto& step : path) {
        auto it =
            std::find_if(at->entries.begin(), at->entries.end(), [&](const auto& e) { return e.first == step.key; });
        if (it == at->entries.end()) return nullptr;
        auto& value = it->second;
        if (step.index) {
            if (value.kind != toml_write::Value::Kind::tables || *step.index >= value.tables.size()) return nullptr;
            at = &value.tables[*step.index];
        } else {
            if (value.kind != toml_write::Value::Kind::table) return nullptr;
            at = value.table.get();
        }
    }
    return at;
}

// After the known key of its kind (a key, or a table) nearest before it in the file: the file
// writes keys before tables, so the keys of one kind keep their order, and the next save finds
// each where this one put it.
void place_piece(std::vector<std::pair<std::string, toml_write::Value>>& entries, const std::vector<std::string>& after,
                 toml_write::Value piece) {
    const bool tables = piece.is_table_like();
    std::size_t at = 0;
    for (const auto& before : after) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return !e.second.is_verbatim() && e.first == before && e.second.is_table_like() == tables;
        });
        if (it == entries.end()) continue;
        at = static_cast<std::size_t>(it - entries.begin()) + 1;
        break;
    }
    // After the unknown keys already put there: they stood before this one.
    while (at < entries.size() && entries[at].second.is_verbatim()) ++at;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), {"", std::move(piece)});
}

void place(toml_write::Table& root, const UnknownKey& key) {
    toml_write::Table* table = table_at(root, key.table);
    if (!table) return;
    if (!key.keys_text.empty())
        place_piece(table->entries, key.after, toml_write::Value::verbatim(key.keys_text, false));
    if (!key.tables_text.empty())
        place_piece(table->entries, key.after, toml_write::Value::verbatim(key.tables_text, true));
}

const toml::node* node_of(const toml::table& root, const UnknownKey& key) {
    const toml::table* table = &root;
    for (const auto& step : key.table) {
        const toml::node* node = table->get(step.key);
        if (node && step.index) {
            const auto* list = node->as_array();
            node = list && *step.index < list->size() ? list->get(*step.index) : nullptr;
        }
        table = node ? node->as_table() : nullptr;
        if (!table) return nullptr;
    }
    return table->get(key.key);
}

bool same_node(const toml::node& a, const toml::node& b);

bool same_nodes(const toml::table& a, const toml::table& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const toml::node* other = b.get(key.str());
        if (!other || !same_node(value, *other)) return false;
    }
    return true;
}

// As toml++ compares, except that a NaN is the same as a NaN.
bool same_node(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* t = a.as_table()) return same_nodes(*t, *b.as_table());
    if (const auto* list = a.as_array()) {
        const auto& other = *b.as_array();
        if (list->size() != other.size()) return false;
        for (std::size_t i = 0; i < list->size(); ++i)
            if (!same_node(*list->get(i), *other.get(i))) return false;
        return true;
    }
    if (const auto* f = a.as_floating_point()) {
        const double x = f->get(), y = b.as_floating_point()->get();
        return x == y || (x != x && y != y);
    }
    return a.visit([&](const auto& value) -> bool {
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (toml::is_value<T>) {
            const auto* other = b.as<typename T::value_type>();
            return other && value.get() == other->get();
        } else {
            return false;  // tables and lists are compared above
        }
    });
}

bool parses(const std::string& text) {
    try {
        (void)toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

std::vector<UnknownKey> unknown_keys_of(const toml::table& root, std::string_view text,
                                        const std::vector<toml_read::SkippedKey>& skipped) {
    if (skipped.empty()) return {};
    const Document doc(root, text);
    std::map<const toml::table*, Path> paths;
    Path path;
    index_tables(root, path, paths);
    std::vector<UnknownKey> out;
    out.reserve(skipped.size());
    for (const auto& key : skipped) {
        auto found = paths.find(key.table);
        if (found == paths.end()) continue;
        // The root's keys and a header's stand on lines of their own.
        const bool lines_of_own = key.table == &root || doc.has_header(*key.table);
        out.push_back(unknown_key(doc, key, lines_of_own, found->second));
    }
    std::stable_sort(out.begin(), out.end(), [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
    return out;
}

std::string render_with_unknown_keys(toml_write::Table table, const std::vector<UnknownKey>& keys) {
    toml_write::Table all = table;
    for (const auto& key : keys) place(all, key);
    std::string text = toml_write::render(all);
    if (parses(text)) return text;
    // One at a time, so that one key that no longer fits costs no other.
    for (const auto& key : keys) {
        toml_write::Table with = table;
        place(with, key);
        std::string tried = toml_write::render(with);
        if (parses(tried)) {
            table = std::move(with);
            continue;
        }
        config_log::warn("an unknown key of config.toml no longer fits the file and is not written back",
                         {{"key", dotted(key.table, key.key)}, {"line", key.line}});
    }
    return toml_write::render(table);
}

bool same_unknown_values(const toml::table& a_root, const std::vector<UnknownKey>& a, const toml::table& b_root,
                         const std::vector<UnknownKey>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].table != b[i].table || a[i].key != b[i].key || a[i].section != b[i].section) return false;
        const toml::node* x = node_of(a_root, a[i]);
        const toml::node* y = node_of(b_root, b[i]);
        if (!x || !y || !same_node(*x, *y)) return false;
    }
    return true;
}

std::string unknown_key_warning(const UnknownKey& key, const std::filesystem::path& file) {
    std::string out = std::string(key.section ? "unknown section `" : "unknown key `") + dotted(key.table, key.key) +
                      "` at line " + std::to_string(key.line) + " of " + file.string();
    if (key.suggestion) out += " (did you mean `" + dotted(key.table, *key.suggestion) + "`?)";
    return out + "; kept, not used";
}

}  // namespace velk
