#pragma once
// Tells the connected clients when a newer daemon release is published: at the interval of the
// update settings the channel's manifest is read and its version compared with ours. Nothing is
// downloaded here.

#include <chrono>
#include <memory>

#include "daemon/config/daemon_config.hpp"
#include "daemon/update/update_needs.hpp"
#include "util/awaitable.hpp"

namespace velk::update {

// How long to wait after a pass: the interval, but at least 60 s (61 s and up taken as set).
std::chrono::seconds update_check_wait(const UpdateSection& settings);

boost::asio::awaitable<void> remote_update_auto_check_loop(UpdateNeeds daemon);

}  // namespace velk::update
