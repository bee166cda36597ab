#pragma once
// The twelve agent document and asset requests as this node serves them: checks of the node
// (database, project), the blocking work, replication of saves and deletes, and, for the
// requests that name a node, the hand-over to that node.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/agent_docs/scope_root.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::agent_docs {

// Exactly one reply: the request's own, AgentDocError or AgentAssetError. `projects` finds a
// project's working directory on this node.
boost::asio::awaitable<wire::ServerMessage> serve_agent_doc_request(std::shared_ptr<DaemonContext> state,
                                                                    const wire::ClientMessage& message,
                                                                    const ProjectRootLookup& projects);

// Whether `kind` is one of the twelve.
bool is_agent_doc_request(wire::ClientMessage::Kind kind);

}  // namespace velk::agent_docs
