#pragma once
// Payloads of the daemon's broadcast channels. Records that belong to other subsystems travel
// as shared pointers to immutable values, so a send copies a pointer, not the record.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/uuid.hpp"

namespace velk {

namespace wire {
class ServerMessage;
struct SessionInfo;
struct Task;
struct TaskRun;
struct Team;
struct ClusterPreferences;
}  // namespace wire

// A bare notification.
struct Signal {};

// An event that also answers a request: the connection that asked has it as its reply, which is
// never shed, so the event is not pushed to that connection again (`answered` empty: to all).
template <typename T>
struct Announced {
    Announced(T v, std::string answered_connection = {})
        : value(std::move(v)), answered(std::move(answered_connection)) {}
    T value;
    std::string answered;
};

using ServerMessagePtr = std::shared_ptr<const wire::ServerMessage>;
using SessionInfoPtr = std::shared_ptr<const wire::SessionInfo>;
using ClusterPreferencesPtr = std::shared_ptr<const wire::ClusterPreferences>;
using TaskPtr = std::shared_ptr<const wire::Task>;
using TaskRunPtr = std::shared_ptr<const wire::TaskRun>;

// A task event received from another node.
struct RemoteTaskEvent {
    struct Upserted {
        std::shared_ptr<const wire::Task> task;
    };
    struct Removed {
        Uuid task_id;
    };
    struct RunUpdated {
        std::shared_ptr<const wire::TaskRun> run;
    };
    std::variant<Upserted, Removed, RunUpdated> event;
};

struct TeamChange {
    struct Upserted {
        std::shared_ptr<const wire::Team> team;
    };
    struct Removed {
        Uuid team_id;
    };
    std::variant<Upserted, Removed> change;
};

struct AgentIdleEvent {
    Uuid session_id;
    std::string working_dir;
    std::string detail;
    std::optional<std::string> session_name;
    std::optional<Uuid> chat_id;
};

struct UpdateAnnouncement {
    std::string manifest_url;
    std::string manifest_version;
    std::string daemon_version;
    std::string manifest_build_date;
};

}  // namespace velk
