#pragma once
// The text tables the command line prints for people (the roster, the help's columns). What a
// cell holds may come from anyone a token lets name things (a worker's name or role): a control
// character in it would reach the terminal as a command, so every cell is printed escaped.
#include <string>
#include <string_view>
#include <vector>

#include "tools/velk/printable.hpp"

namespace velk::tool {

// The rows in columns two spaces apart, each cell printable(), each row after `indent`.
std::string text_table(const std::vector<std::vector<std::string>>& rows, const std::string& indent = {});

}  // namespace velk::tool
