#pragma once
// Bounds how many screen collapses of session history run at once in the whole daemon.
#include <cstddef>
#include <memory>
#include <optional>

#include "daemon/core/async_semaphore.hpp"

namespace velk::sessions {

// Half the processors, at least 2 and at most 8; 2 when the count is unknown.
std::size_t screen_collapse_permits(std::optional<std::size_t> processors);
// Created on first use with the processors available to this process.
std::shared_ptr<AsyncSemaphore> screen_collapse_limiter();

}  // namespace velk::sessions
