#pragma once
// How many connections a principal may hold open, and the budget each connection draws from:
// those with the full token share the clients' budget; those with a session token share their
// account's, and count against their token and their account (as a login server caps sessions).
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
// What every connection may hold whatever the others hold: a reply, a keystroke's echo and a
// small request always pass, so the operator is served while other connections fill the budget.
inline constexpr std::size_t kConnectionFloor = 64 * 1024;

struct Admission {
    // The connection's own budget, below its principal's.
    std::shared_ptr<MemoryBudget> memory;
    // Counted among its principal's connections while held.
    std::shared_ptr<void> slot;
};

class ClientAdmissions : public std::enable_shared_from_this<ClientAdmissions> {
public:
    explicit ClientAdmissions(std::shared_ptr<DaemonMemory> memory) : memory_(std::move(memory)) {}

    // A connection with the full token (or the cluster token, or in adoption mode).
    Admission admit_full() const;
    // A connection with a session token: its admission, or why it is refused.
    std::variant<Admission, std::string> admit_scoped(const SessionScope& scope);

    const std::shared_ptr<DaemonMemory>& memory() const { return memory_; }

private:
    void release(const std::string& token, const std::string& account);

    std::shared_ptr<DaemonMemory> memory_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> per_token_;
    std::map<std::string, std::size_t> per_account_;
};

}  // namespace velk::rpc
