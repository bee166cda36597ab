#pragma once
// The client port's routes, in table order, over the shared daemon state.
#include <memory>
#include <string>

namespace velk {
struct DaemonState;
}

namespace velk::net {

class Router;

std::shared_ptr<Router> build_client_router(std::shared_ptr<DaemonState> state);

// {"name": …, "version": …} as /identify answers it.
std::string identify_json(const std::string& name, const std::string& version);

// The machine's host name, when it can be read.
std::string host_name_or_empty();

}  // namespace velk::net
