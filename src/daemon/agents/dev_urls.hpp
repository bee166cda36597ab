#pragma once
// Development servers a session's program starts: their address found in its output, and the
// URLs under which clients reach them on this node.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::sessions {
class SessionRecordEdits;
}

namespace velk::agents {

std::optional<std::pair<std::string, std::uint16_t>> find_dev_server_address(std::string_view text);
bool is_tailscale_address(std::string_view address);
bool is_skipped_lan_address(std::string_view address);
// Appends "http://{host}:{port}" as `kind` unless that exact text is listed already (the first
// entry keeps its kind); the host is used as given.
void add_dev_server_url(std::uint16_t port, std::vector<wire::DevServerUrl>& urls, wire::DevServerUrlKind kind,
                        const std::string& host);
// From this node's addresses (sorted, without duplicates) and its Tailscale name, if any.
wire::DevServerInfo build_dev_server_info(const std::string& host, std::uint16_t port,
                                          const std::vector<std::string>& addresses,
                                          const std::optional<std::string>& dns_name);
// This node's IPv4 addresses and 127.0.0.1, sorted, without duplicates.
std::vector<std::string> sorted_local_addresses();

// One of the session's own tasks, in `tasks`.
void spawn_dev_server_watch(TaskScope& tasks, boost::asio::any_io_executor executor,
                            std::weak_ptr<sessions::SessionRecordEdits> records, Uuid session_id,
                            BroadcastReceiver<sessions::OutputChunk> output);

}  // namespace velk::agents
