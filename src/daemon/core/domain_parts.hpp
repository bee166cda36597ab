#pragma once
// What a domain keeps for the whole run beside the shared state (its service's place, its
// machinery): one typed member each, made once where the daemon's state is built, so a reader
// reaches it without a lock or a look-up. The types are the domains' own, named here only.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

namespace rpc {
struct ClientEndpoint;
}
namespace projects {
class ProjectServiceSlot;
}

struct DomainParts {
    std::shared_ptr<rpc::ClientEndpoint> client_endpoint;
    std::shared_ptr<projects::ProjectServiceSlot> project_service;
};

// The part a state was built with; a state built without it is a fault of whoever built it.
template <typename T>
T& required_part(const std::shared_ptr<T>& part, std::string_view name) {
    if (!part) throw std::logic_error("the daemon's state was built without its " + std::string(name));
    return *part;
}

}  // namespace velk
