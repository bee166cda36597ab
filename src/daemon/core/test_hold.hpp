#pragma once
// Where the tests hold a step of the daemon: until `file` exists (the shipped daemon gives no
// file, and never waits).
#include "util/awaitable.hpp"

#include <optional>
#include <string>

namespace velk {

boost::asio::awaitable<void> hold_for_test(std::optional<std::string> file);

}  // namespace velk
