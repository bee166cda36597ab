#pragma once
// The git and worktree requests of a project as this node serves them (the router sends a
// request about another node's project there): run on the blocking pool. Each gives one reply.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::projects::git {

// GitStatus, GitDiff, GitCommit, GitPush, GitPull, GitStage, GitUnstage, ListWorktrees,
// CreateWorktree and RemoveWorktree.
boost::asio::awaitable<std::vector<wire::ServerMessage>> handle_git_request(std::shared_ptr<DaemonContext> state,
                                                                            const wire::ClientMessage& message);

}  // namespace velk::projects::git
