#include "daemon/db/row_helpers.hpp"

#include <limits>

#include "util/decimal.hpp"

namespace velk::db {

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
    auto value = unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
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
