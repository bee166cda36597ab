#pragma once
// Where the connection runs each kind of request, and what an adoption-mode connection may ask:
// both are declared on the request variants in the schema.
#include "wire/client_message.hpp"

namespace velk::rpc {

// connection: answered by the connection task itself (authentication, keepalive, watches);
// request: the handler table, one request at a time; input: keystrokes, resizes and claims, in
// order; stream: attach, detach and output subscriptions; offloop: a task of its own, replies in
// completion order; own_task: a task of its own that may outlive the request (session creation).
using Lane = wire::RequestLane;

inline Lane lane_of(wire::ClientMessage::Kind kind) { return wire::client_message_lane(kind); }

// Adoption mode admits only authentication and cluster set-up.
inline bool admitted_in_adoption_mode(wire::ClientMessage::Kind kind) {
    return wire::client_message_admitted_in_adoption(kind);
}

}  // namespace velk::rpc
