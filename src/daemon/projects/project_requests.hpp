#pragma once
// The project file and watch requests as this node serves them (the router sends a request
// about another node's project there): file work on the blocking pool. Each returns the
// replies for the client.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class ClusterLink;
class ProjectRoots;
struct DaemonContext;
namespace rpc {
struct ConnectionContext;
}
}  // namespace velk

namespace velk::projects {

class ProjectRegistry;

// ListProjectFiles, the three reads, WriteProjectFile and the six entry operations, each in the
// project's folder held to the owner `roots` recorded for it.
boost::asio::awaitable<rpc::Replies> handle_project_file_request(std::shared_ptr<ProjectRegistry> registry, ProjectRoots roots,
                                                            const wire::ClientMessage& message);

// WatchProjectFiles and UnwatchProjectFiles: no reply; while a watch stands the connection gets
// ProjectFilesChanged after each burst of changes.
boost::asio::awaitable<rpc::Replies> handle_project_watch_request(std::shared_ptr<ProjectRegistry> registry,
                                                             const DaemonContext& state,
                                                             rpc::ConnectionContext& connection,
                                                             const wire::ClientMessage& message);

}  // namespace velk::projects
