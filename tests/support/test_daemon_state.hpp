#pragma once
// The daemon's shared state as handler tests start it: no database, a standalone cluster link,
// no restart asked for, the executable's digest settled (none).
#include <atomic>
#include <memory>

#include "daemon/app/domain_parts.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/rpc/daemon_state.hpp"

namespace velk::test {

inline std::shared_ptr<rpc::DaemonState> test_daemon_state(DaemonConfig config = {}) {
    auto state = std::make_shared<rpc::DaemonState>(std::move(config), std::make_shared<ConfigFileRecords>(),
                                                    std::make_shared<std::atomic<bool>>(false));
    make_domain_parts(*state);
    state->executable->daemon_hash.set(std::nullopt);
    return state;
}

}  // namespace velk::test
