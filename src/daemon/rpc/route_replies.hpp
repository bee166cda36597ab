#pragma once
// What a client is told when its request went to another node: the serving node's replies, or
// the error reply of the request's family naming what failed, in that family's words. Each
// family of requests that reach another node answers forward failures one way.
#include <string>
#include <string_view>

#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

enum class ReplyFamily {
    session,      // a session's or team's owner: every reply, one Error on failure
    project,      // project files, git, worktrees: the last reply, or the kind's own error reply
    host,         // host files, SSH, agent documents on a named node: the same shape
    task,         // tasks on a named node: every reply, one Error on failure
    notes,        // notes on a named node: the same, completed into the notes replies
    diagnostics,  // OS users and the daemon log of a named member
    metrics,      // another member's metrics history: an empty history on failure
    command,      // a node command run on a named node: its NodeCommandError on failure
    admin,        // a change of a named node's settings: its own failure reply
    new_session,  // a session started on another node
    new_team,     // a team created on another node
};

// The family a request belongs to, by its declared route.
ReplyFamily reply_family(wire::ClientMessage::Kind kind);

// The replies for the requester of `request`, which went to `target` with this outcome.
Replies forwarded_replies(ReplyFamily family, const wire::ClientMessage& request, const Uuid& target,
                          Forwarded outcome);

// The request's own error reply (FsError, GitActionError, NoteError, ...: error= in its schema),
// naming `node` where the reply has a node field; Error for requests without one of their own.
wire::ServerMessage family_error(const wire::ClientMessage& request, const std::string& node, std::string message);

}  // namespace velk::rpc
