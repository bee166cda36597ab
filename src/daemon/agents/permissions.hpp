#pragma once
// Permission requests a Claude agent raises over its standard output, and the answers the
// daemon writes back to it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/json/value.hpp"

namespace velk::agents {

struct PendingPermission {
    std::string tool_use_id;
    std::string tool_name;
    json::Value input;
    std::optional<json::Value> suggestions;
};

// The requests the agent waits on, by request id.
class PendingPermissions {
public:
    void put(const std::string& id, PendingPermission entry);
    void drop(const std::string& id);
    // Removes the request and hands it over; absent when it is not pending.
    std::optional<PendingPermission> take(const std::string& id);
    std::optional<PendingPermission> find(const std::string& id) const;
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, PendingPermission> requests_;
};

using PermissionAnswers = std::map<std::string, std::string>;

// Records a "control_request" for a tool, or drops one a "control_cancel_request" withdraws.
void parse_control_request(PendingPermissions& table, const json::Value& line);

// The "control_response" that allows the request.
json::Value build_control_response(const std::string& request_id, const PendingPermission& pending,
                                   const std::optional<PermissionAnswers>& answers);

}  // namespace velk::agents
