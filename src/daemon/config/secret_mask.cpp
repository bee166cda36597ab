#include "daemon/config/secret_mask.hpp"

#include <array>

namespace velk {

namespace {

constexpr std::array<std::string_view, 8> kSecretKeys = {"token",       "cluster_token",   "ssh_secret_key",
                                                         "user_secret", "adoption_secret", "secret_key",
                                                         "api_key",     "access_key"};
// Every key of these tables: [env] carries the agents' API keys.
constexpr std::array<std::string_view, 1> kSecretTables = {"env"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view part) {
    part = trim(part);
    if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'') && part.back() == part.front())
        return std::string(part.substr(1, part.size() - 2));
    return std::string(part);
}

}  // namespace

bool is_secret_config_key(std::string_view table, std::string_view key) {
    for (auto t : kSecretTables)
        if (table == t || (table.empty() && key == t)) return true;  // the table, or it inline
    for (auto k : kSecretKeys)
        if (key == k) return true;
    return false;
}

std::string mask_secret_config_line(std::string_view line, std::string_view table) {
    // The key ends at the first '=' outside quotes.
    char quote = 0;
    std::size_t eq = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            eq = i;
            break;
        } else if (c == '#') {
            break;
        }
    }
    if (eq == std::string_view::npos) return std::string(line);
    // A dotted key ("cluster.cluster_token") names its table inline.
    std::string path(table);
    std::string last;
    std::string_view key = line.substr(0, eq);
    while (true) {
        auto dot = key.find('.');
        std::string part = unquote(key.substr(0, dot));
        if (dot == std::string_view::npos) {
            last = part;
            break;
        }
        path += path.empty() ? part : "." + part;
        key.remove_prefix(dot + 1);
    }
    if (!is_secret_config_key(path, last)) return std::string(line);
    std::string out(line.substr(0, eq + 1));
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) == 0x80) continue;  // one mark per character keeps the caret's column
        out += (c == ' ' || c == '\t') ? static_cast<char>(c) : '*';
    }
    return out;
}

}  // namespace velk
