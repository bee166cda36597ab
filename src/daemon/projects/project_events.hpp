#pragma once
// The projects domain's broadcast channel: a project another node changed or removed, as this
// node now holds it, for every client connection.
#include <memory>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "util/uuid.hpp"
#include "wire/project.hpp"

namespace velk::projects {

struct ProjectChange {
    Uuid project_id;
    std::shared_ptr<const wire::Project> project;  // null: removed
};

struct ProjectEvents {
    BroadcastSender<ProjectChange> changed{kEventChannelCapacity};
};

}  // namespace velk::projects
