#pragma once
// What a reload put in force, said in one line: each key whose value changed, by its dotted
// name, with its new value unless it holds a secret (or is a variable of [env]).
#include <string>

#include "daemon/config/daemon_config.hpp"

namespace velk {

// "log_filter=\"debug\", cluster.cluster_token (secret), default_pty_shell (removed)": the keys
// that differ from `before` to `after`, except those only a restart puts in force (restart_keys);
// empty when none does.
std::string applied_keys_text(const DaemonConfig& before, const DaemonConfig& after);

}  // namespace velk
