#include "daemon/db/row_helpers.hpp"

#include <limits>

namespace velk::db {

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<Uuid> parse_uuid_lenient(std::string_view text) {
    try {
        return Uuid::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Uuid> node_for_new_project(const std::optional<std::string>& requested,
                                         const std::optional<Uuid>& fallback) {
    if (requested) {
        if (auto id = parse_uuid_lenient(*requested)) return id;
    }
    return fallback;
}

}  // namespace velk::db
