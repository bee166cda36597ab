#pragma once
// Starting a PTY program from asynchronous code: the blocking work runs on the blocking pool,
// and a launch that outlives its deadline is killed as soon as its handle turns up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "daemon/pty/pty_backend.hpp"

namespace velk::pty {

// Runs PtyHandle::spawn_pty on `blocking` and waits for it. Its errors come back unchanged;
// a failure of the blocking job itself comes back as "spawn_blocking failed".
boost::asio::awaitable<PtyHandle> spawn_pty_async(boost::asio::any_io_executor blocking, PtySpawnRequest request);

// As above, but gives up after `limit` with "PTY spawn timed out - system may be overloaded".
// The launch goes on; when it finishes late its program is killed and its handle dropped.
boost::asio::awaitable<PtyHandle> spawn_pty_within(boost::asio::any_io_executor blocking, PtySpawnRequest request,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace velk::pty
