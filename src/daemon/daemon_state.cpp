#include "daemon/daemon_state.hpp"

namespace velk {

DaemonState::DaemonState(DaemonConfig cfg, std::shared_ptr<std::atomic<bool>> restart)
    : auth_token(cfg.token.value_or("")),
      tls_enabled(cfg.tls_cert.has_value() && cfg.tls_key.has_value()),
      restart_requested(std::move(restart)) {
    config = std::make_shared<SharedConfig>(std::move(cfg));
}

}  // namespace velk
