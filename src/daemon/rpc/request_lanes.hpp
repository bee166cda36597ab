#pragma once
// Where the connection runs each kind of request, and what an adoption-mode connection may ask.
#include "wire/client_message.hpp"

namespace velk::rpc {

enum class Lane {
    connection,  // answered by the connection task itself (authentication, keepalive, watches)
    request,     // the request lane: the handler table, one request at a time
    input,       // the input lane: keystrokes, resizes and claims, in order
    stream,      // the stream lane: attach, detach and output subscriptions
    offloop,     // a task of its own, replies in completion order
    own_task,    // a task of its own that may outlive the request (session creation)
};

Lane lane_of(wire::ClientMessage::Kind kind);

// Adoption mode admits only authentication and cluster set-up.
bool admitted_in_adoption_mode(wire::ClientMessage::Kind kind);

}  // namespace velk::rpc
