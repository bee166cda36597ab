/*
 * Fills and reads the table of servers indexed by kind, rejecting a bad registration with a throw
 * before anything is stored, and keeps the greetings sorted by turn as they are added.
 */
#include "daemon/core/peer_servers.hpp"

#include <algorithm>
#include <string>

#include "util/error.hpp"

namespace velk {

void PeerServers::add(Kind kind, std::string_view owner, Server server) {
    const auto index = static_cast<std::size_t>(kind);
    const std::string name(wire::peer_message_name(kind));
    // The checked access throws for a kind beyond the table, so the plain indexing further down
    // stays in range.
    if (taken_.at(index))
        throw Error("peer message " + name + " is served by both " + std::string(entries_[index].owner) + " and " +
                    std::string(owner));
    if (owner != wire::peer_message_server(kind))
        throw Error("peer message " + name + " is served by " + std::string(wire::peer_message_server(kind)) +
                    " (server= in peer_message.wire), not by " + std::string(owner));
    taken_[index] = true;
    entries_[index] = {std::move(server), owner};
}

void PeerServers::greet(std::string_view owner, GreetTurn turn, Greeting greeting) {
    // After every greeter of its turn and before those of the later turns.
    const auto later =
        std::find_if(greetings_.begin(), greetings_.end(), [&](const Greeter& g) { return g.turn > turn; });
    // With settings A and news B held, a new settings greeter lands between them and a new news
    // greeter at the end.
    greetings_.insert(later, Greeter{owner, turn, std::move(greeting)});
}

const PeerServers::Entry* PeerServers::find(Kind kind) const {
    const auto index = static_cast<std::size_t>(kind);
    return index < taken_.size() && taken_[index] ? &entries_[index] : nullptr;
}

}  // namespace velk
