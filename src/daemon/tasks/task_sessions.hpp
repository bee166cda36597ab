#pragma once
// What the scheduler reaches of this node's sessions: where a run's session starts and ends, is
// found, and tells of its end; all none on a daemon without a session table.
#include <memory>

namespace velk::sessions {
class SessionControl;
class SessionLookups;
struct SessionBroadcasts;
}  // namespace velk::sessions

namespace velk::tasks {

struct TaskSessions {
    std::shared_ptr<sessions::SessionControl> control;
    std::shared_ptr<const sessions::SessionLookups> lookups;
    std::shared_ptr<sessions::SessionBroadcasts> news;

    explicit operator bool() const { return control && lookups && news; }
};

}  // namespace velk::tasks
