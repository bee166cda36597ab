/*
 * Turns peer frames and state mutations into JSON text and back, and renders both as debug text.
 * The entry points here set up the buffer or the arena and leave the members to the read, write
 * and debug overloads. Tag lookups give a negative index for an unknown name, which is an empty
 * result for peers but a failure for mutations.
 */
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/runtime/tagged.hpp"

namespace velk::wire {

std::string serialize_peer_message(const PeerMessage& m) {
    std::string out;
    out.reserve(codec::kMessageCapacity);
    write(out, m);
    return out;
}

PeerMessage deserialize_peer_message(std::string_view text) {
    // Declared before the reader that uses it, so it is destroyed after it.
    json::Arena arena;
    json::Reader r(text, arena);
    PeerMessage m = peer_message_from_text(r);
    r.end();
    return m;
}

std::optional<PeerMessage::Kind> parse_peer_message_tag(std::string_view tag) {
    int k = codec::lookup(peer_message_tags, tag);
    if (k < 0) return std::nullopt;
    return static_cast<PeerMessage::Kind>(k);
}

std::string serialize_state_mutation(const StateMutation& m) {
    std::string out;
    out.reserve(codec::kMessageCapacity);
    write(out, m);
    return out;
}

StateMutation deserialize_state_mutation(const json::Value& v) {
    StateMutation m;
    read(v, m);
    return m;
}

StateMutation deserialize_state_mutation(std::string_view text) {
    json::Arena arena;
    StateMutation m;
    // The parsed tree may go with the arena on return, because the readers copy what they keep.
    read(json::parse(text, arena), m);
    return m;
}

int match_state_mutation_variant_name(std::string_view name) {
    int k = codec::lookup(state_mutation_tags, name);
    if (k < 0) json::fail(codec::unknown_variant_text(name, state_mutation_tags));
    return k;
}

std::string debug_text(const PeerMessage& m) {
    std::string out;
    debug(out, m);
    return out;
}

std::string debug_text(const StateMutation& m) {
    std::string out;
    debug(out, m);
    return out;
}

}  // namespace velk::wire
