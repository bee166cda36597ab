#pragma once
// The four message envelopes as JSON text: the one way every subsystem encodes and decodes
// client requests, server replies, peer frames and replicated-state mutations.
//
// Decoding throws json::DecodeError whose what() is the protocol's failure description;
// encoding throws json::EncodeError only for a path that is not valid UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/json/error.hpp"
#include "wire/json/value.hpp"
#include "wire/peer_message.hpp"
#include "wire/server_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::wire {

// Client requests.
std::string serialize_client_message(const ClientMessage& m);
ClientMessage deserialize_client_message(std::string_view text);
// The same from a text the decode may take apart (a message as read off the connection): its
// strings are unescaped where they stand, and a large one's pages go back once its field holds
// it, so that a message is not held twice. What `text` holds afterwards is of no use.
ClientMessage deserialize_client_message_in_place(std::string& text);
inline std::string encode_client_message(const ClientMessage& m) { return serialize_client_message(m); }
inline ClientMessage decode_client_message(std::string_view text) { return deserialize_client_message(text); }
// Any tag this daemon does not know (other case, other direction, "unknown") gives Unknown.
ClientMessage::Kind parse_client_message_tag(std::string_view tag);

// The notes requests may name the node whose vault is meant.
struct NotesNodeTarget {
    bool applicable = false;
    std::optional<std::string> node_id;  // as the client sent it
};
// For the thirteen notes operations: moves `node_id` out of the message (leaving it absent) and
// returns it; for every other variant: not applicable, message unchanged.
NotesNodeTarget take_notes_node_id(ClientMessage& m);

// Server replies and events.
std::string serialize_server_message(const ServerMessage& m);
ServerMessage deserialize_server_message(std::string_view text);
ServerMessage::Kind parse_server_message_tag(std::string_view tag);
// A JSON array of messages (forwarded replies, notification fan-out).
std::string serialize_server_message_list(const std::vector<ServerMessage>& messages);
std::vector<ServerMessage> deserialize_server_message_list(std::string_view text);

// Peer frames (no fallback: an unknown tag fails the frame).
std::string serialize_peer_message(const PeerMessage& m);
PeerMessage deserialize_peer_message(std::string_view text);
std::optional<PeerMessage::Kind> parse_peer_message_tag(std::string_view tag);

// Replicated-state mutations, externally tagged: {"SessionCreated":{…}}.
std::string serialize_state_mutation(const StateMutation& m);
StateMutation deserialize_state_mutation(const json::Value& v);
StateMutation deserialize_state_mutation(std::string_view text);
// Variant index 0..19, or throws the unknown-variant failure listing the 20 names.
int match_state_mutation_variant_name(std::string_view name);

// Debug text: one line, credentials masked ("Auth { token: ***, … }").
void fmt_debug_client_message(const ClientMessage& m, std::string& sink);
void fmt_debug_server_message(const ServerMessage& m, std::string& sink);
std::string debug_text(const ClientMessage& m);
std::string debug_text(const ServerMessage& m);
std::string debug_text(const PeerMessage& m);
std::string debug_text(const StateMutation& m);
// The variant name cut out of a debug text: before the first "(", before the first "{", trimmed.
std::string_view message_debug_label(std::string_view debug_text);

}  // namespace velk::wire
