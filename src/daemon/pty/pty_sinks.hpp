#pragma once
// Where a pseudo-terminal's output and end go: callbacks, so daemon types stay out of the backend.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::pty {

// Reads handed over together are joined into chunks of up to this size: every chunk costs each
// reader of the session a hand-off, whatever its size. A read handed over alone stays as it is.
// (The history stores a chunk as lines of its own, smaller limit.)
inline constexpr std::size_t kMaxJoinedOutputBytes = 65536;

// Receives each chunk of output (valid UTF-8, never empty) on the terminal's loop, in order.
using PtyOutputSink = std::function<void(std::string chunk)>;
// Receives, on the terminal's loop, the chunks of one burst of reads (each chunk one read); the
// sink takes what it keeps out of the vector.
using PtyOutputBatchSink = std::function<void(std::vector<std::string>& chunks)>;
// Asked on the terminal's loop before a burst of up to `chunks` chunks is read: true when the
// output's receivers have room for it. Otherwise false, once `wake` is set to be called (once,
// from any thread) when they may have. `overdue`: the reader has waited a step for them, and asks
// again after each further step while it waits; they decide by how long the wait has lasted whom
// they stop waiting for. `wake` is copied only by a receiver that keeps it.
using PtyOutputRoom = std::function<bool(std::size_t chunks, const std::function<void()>& wake, bool overdue)>;
// Receives the child's exit code on the terminal's loop; absent when waiting for it failed.
using PtyExitSink = std::function<void(std::optional<std::int32_t> exit_code)>;

}  // namespace velk::pty
