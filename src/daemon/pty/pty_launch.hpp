#pragma once
// Starting a PTY program from asynchronous code: the terminal is opened and the program cloned on
// the caller's event loop, the wait for its exec runs on the blocking pool, and a launch that
// outlives its deadline is killed as soon as its exec is seen.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "daemon/pty/pty_backend.hpp"
#include "util/awaitable.hpp"

namespace velk::pty {

// PtyHandle::start_pty here, then PtyHandle::confirm_started on `blocking`. Their errors come
// back unchanged; any other failure comes back as "spawn_blocking failed".
boost::asio::awaitable<PtyHandle> spawn_pty_async(boost::asio::any_io_executor blocking, PtySpawnRequest request);

// As above, but gives up after `limit` with "PTY spawn timed out - system may be overloaded".
// The launch goes on; when it finishes late its program is killed and its handle dropped.
boost::asio::awaitable<PtyHandle> spawn_pty_within(boost::asio::any_io_executor blocking, PtySpawnRequest request,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace velk::pty
