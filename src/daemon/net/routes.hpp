#pragma once
// The client port's own routes: /ws, /health and /identify. The domains add theirs after these
// (DaemonModule::register_routes).
#include <atomic>
#include <memory>
#include <string>

#include "daemon/net/ws_endpoint.hpp"

namespace velk {
class SharedConfig;
}

namespace velk::net {

class Router;

// `draining`: /ws refuses upgrades once set; `config`: the display name /identify answers.
std::shared_ptr<Router> build_client_router(ServeClient serve, std::shared_ptr<const std::atomic<bool>> draining,
                                            std::shared_ptr<const SharedConfig> config);

// {"name": …, "version": …} as /identify answers it.
std::string identify_json(const std::string& name, const std::string& version);

// The machine's host name, when it can be read.
std::string host_name_or_empty();

}  // namespace velk::net
