#pragma once
// For a table a test fills with handlers of no module: they reach nothing of a daemon.
#include <optional>

#include "daemon/core/module_needs.hpp"

namespace velk::test {

struct NoNeeds {};

inline NeedsOf<NoNeeds> no_needs() {
    return NeedsOf<NoNeeds>([] { return std::optional<NoNeeds>(NoNeeds{}); });
}

}  // namespace velk::test
