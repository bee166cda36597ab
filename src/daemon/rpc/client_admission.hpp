#pragma once
// How many connections a principal may hold open, and the budget each connection draws from:
// those with the full token share the clients' budget and count against the full token's cap
// (which the operator may raise); those with a session token share their account's, and count
// against their token and their account (as a login server caps sessions). Each connection's
// floor and fixed cost are kept for it from the moment it is let in: one the budgets have no
// room for is refused.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "daemon/core/daemon_memory.hpp"
#include "daemon/rpc/session_tokens.hpp"

namespace velk::rpc {

inline constexpr std::size_t kConnectionsPerSessionToken = 16;
inline constexpr std::size_t kConnectionsPerAccount = 64;
// The default of `max_token_connections`.
inline constexpr std::size_t kConnectionsOfFullToken = 1024;
// What every connection may hold whatever the others hold: a reply, a keystroke's echo and a
// small request always pass, so the operator is served while other connections fill the budget.
inline constexpr std::size_t kConnectionFloor = MemoryShares{}.connection_floor;
inline constexpr std::string_view kNoConnectionRoom =
    "no room for another connection: the daemon's clients hold as much as they may; connect again later";

struct Admission {
    // The connection's own budget, below its principal's.
    std::shared_ptr<MemoryBudget> memory;
    // Counted among its principal's connections while held.
    std::shared_ptr<void> slot;
};

class ClientAdmissions : public std::enable_shared_from_this<ClientAdmissions> {
public:
    explicit ClientAdmissions(std::shared_ptr<DaemonMemory> memory) : memory_(std::move(memory)) {}

    // A connection with the full token (or the cluster token, or in adoption mode), of which at
    // most `most` may be open: its admission, or why it is refused.
    std::variant<Admission, std::string> admit_full(std::size_t most);
    // A connection with a session token: its admission, or why it is refused.
    std::variant<Admission, std::string> admit_scoped(const SessionScope& scope);

    const std::shared_ptr<DaemonMemory>& memory() const { return memory_; }

private:
    void release(const std::string& token, const std::string& account);
    void release_full();

    std::shared_ptr<DaemonMemory> memory_;
    std::mutex mutex_;
    std::size_t full_ = 0;
    std::map<std::string, std::size_t> per_token_;
    std::map<std::string, std::size_t> per_account_;
};

}  // namespace velk::rpc
