#pragma once
// What a session token may make the daemon keep or send on to others: each text under a cap
// that fits its use, and all such requests of one team (or one chat, or one session) within one
// budget of requests and bytes over a sliding window. The budget is the team's, not the token's:
// a member can start workers, and each worker holds a token of its own. The daemon's own token
// keeps the limits it has.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "daemon/rpc/message_limits.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

// Each text's cap, by its use.
inline constexpr std::uint64_t kScopedMessageCap = 64 * 1024;  // a team message, a prompt, a worker's result
inline constexpr std::uint64_t kScopedNoteCap = 16 * 1024;     // a summary, standing instructions, a carry-over
inline constexpr std::uint64_t kScopedPromptCap = 4 * 1024;    // the question a session waits on
inline constexpr std::uint64_t kScopedPathCap = 4096;          // a working directory
inline constexpr std::uint64_t kScopedNameCap = 256;           // names, roles, models, titles, branches, reasons
inline constexpr std::uint64_t kScopedFileNameCap = 255;

// The budget of a team (chat, session) over any window of this length.
inline constexpr std::size_t kScopedWritesPerWindow = 200;
inline constexpr std::uint64_t kScopedBytesPerWindow = 16u << 20;
inline constexpr std::chrono::minutes kScopedWriteWindow{10};

// The largest message of each capped kind, as the wire carries its texts at their caps: a larger
// one is refused from its head, unread.
const MessageLimits& scoped_message_limits();

// The refusal of the first text of `message` over its cap; nothing when all are within.
std::optional<std::string> scoped_text_refusal(const wire::ClientMessage& message);
// The bytes a request makes the daemon keep or send on (its texts and data); nothing for one
// that keeps nothing (a read, or keystrokes to its own session, which its program could print).
std::optional<std::uint64_t> scoped_write_bytes(const wire::ClientMessage& message);

class ScopedWriteBudget {
public:
    using Clock = std::chrono::steady_clock;
    // Charges one write of `bytes` to the budget of the scope's team (else its chat, else its
    // session); the refusal, charging nothing, when the window has no room for it.
    std::optional<std::string> charge(const SessionScope& scope, std::uint64_t bytes,
                                      Clock::time_point now = Clock::now());

private:
    struct Write {
        Clock::time_point at;
        std::uint64_t bytes;
    };
    struct Window {
        std::deque<Write> writes;
        std::uint64_t bytes = 0;
        void expire(Clock::time_point now);
    };
    std::mutex mutex_;
    std::unordered_map<Uuid, Window> windows_;
};

// The answer to a session token's request that breaks a cap or its budget, in the request's
// family (Error, or the SessionFileError of a file); nothing when it is admitted and charged.
std::optional<wire::ServerMessage> scoped_write_refusal(const wire::ClientMessage& message, const SessionScope& scope,
                                                        ScopedWriteBudget& budget);

}  // namespace velk::rpc
