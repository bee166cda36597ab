#pragma once
// The name a mistyped one most likely stands for.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Edits from `a` to `b`: insertions, deletions, replacements and swaps of neighbours, a change
// of ASCII case costing nothing.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name among `names` that `typed` is most likely a typo of: the closest by edits, within one
// edit per four characters and at least one; the first of equals.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string_view>& names);

}  // namespace velk
