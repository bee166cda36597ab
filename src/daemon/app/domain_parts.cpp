#include "daemon/app/domain_parts.hpp"

#include <memory>

#include "daemon/core/daemon_context.hpp"
#include "daemon/projects/project_service.hpp"

namespace velk {

void make_domain_parts(DaemonContext& daemon) {
    daemon.parts.project_service = std::make_shared<projects::ProjectServiceSlot>();
}

}  // namespace velk
