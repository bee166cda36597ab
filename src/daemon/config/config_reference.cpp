// The configuration reference (docs/configuration.md), written from the key tables.
#include "daemon/config/config_keys.hpp"
#include "daemon/config/config_watcher.hpp"

namespace velk::config_keys {
namespace {

// The path a reload's restart list names a key by: up to the first table that has many entries.
std::string reload_path(std::string_view table, std::string_view key) {
    std::string path = table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
    const auto many = path.find_first_of("<[");
    if (many == std::string::npos) return path;
    path.resize(many);
    if (!path.empty() && path.back() == '.') path.pop_back();
    return path;
}

// A table cell holds no line break or bar of its own.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string reference() {
    std::string out =
        "# Configuration reference\n\n"
        "Every key of `config.toml`, table by table, with its type, its default, and whether a reload "
        "(an edit of the file while the daemon runs, or `kill -HUP`) puts a change in force or only a "
        "restart does. A key left out has its default; a key not listed here is kept and not used (the "
        "daemon names it in a warning). Where the file lives, and what the daemon writes into it, is in "
        "the README (Configuration).\n\n"
        "This file is written from the table the daemon reads the file with "
        "(src/daemon/config/config_keys.cpp); tests/config/config_reference_test.cpp checks that it is "
        "current and writes it again with `VELK_WRITE_CONFIG_REFERENCE=1`.\n";
    for (const auto& t : tables()) {
        out += "\n## ";
        out += t.header.empty() ? std::string("Top level") : "`" + std::string(t.header) + "`";
        out += "\n\n";
        out += t.about;
        out += "\n\n| key | type | default | a reload | |\n|---|---|---|---|---|\n";
        for (const auto& k : t.keys) {
            // A table that has a section of its own is applied key by key, as that section says.
            const std::string_view reload = !k.reload.empty()                                       ? k.reload
                                            : reload_waits_for_restart(reload_path(t.path, k.name)) ? "restart required"
                                            : k.about.starts_with("See `")                          ? "as its keys say"
                                                                                                    : "applies it";
            out += "| `" + std::string(k.name) + "` | " + cell(k.type) + " | " +
                   (k.default_text.empty() ? std::string("none") : cell(k.default_text)) + " | " + std::string(reload) +
                   " | " + cell(k.about) + " |\n";
        }
    }
    return out;
}

}  // namespace velk::config_keys
