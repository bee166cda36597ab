// velk-handler-check: run by the build once the daemon's modules are linked. It fills the handler
// table as the daemon does at start and fails when a request kind has no handler and is not marked
// no_handler in the schema, or is marked so and has one: a missing handler stops the build instead
// of shipping as a runtime "is not available on this daemon". Likewise every replicated change
// kind needs the applier of its module, or a peer's change of it would be lost here, and every peer
// message kind its one server: the one its schema names (server=), the cluster node's own or that
// of the module that owns the kind. A table that cannot be filled (a kind registered twice, one
// function registered for two kinds, a peer kind served by two or by another than its schema
// names) fails too.
#include <cstdio>
#include <string>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "wire/client_message.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace {

void report(const char* what, const std::string& kinds) {
    if (!kinds.empty()) std::fprintf(stderr, "velk-handler-check: %s:%s\n", what, kinds.c_str());
}

}  // namespace

int main() {
    using Kind = velk::wire::ClientMessage::Kind;
    const auto modules = velk::make_daemon_modules({});
    std::shared_ptr<velk::rpc::HandlerTable> table;
    try {
        table = velk::build_handler_table(modules);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-handler-check: the handler table cannot be filled: %s\n", e.what());
        return 1;
    }
    std::string missing, unexpected;
    for (std::size_t i = 0; i < velk::wire::client_message_kind_count; ++i) {
        const auto kind = static_cast<Kind>(i);
        const bool served = table->find(kind) != nullptr;
        if (served == velk::wire::client_message_needs_handler(kind)) continue;
        (served ? unexpected : missing) += " " + std::string(velk::wire::client_message_name(kind));
    }
    report(
        "ClientMessage kinds no module serves (register a handler, or mark the variant no_handler in "
        "src/wire/schema/client_message.wire)",
        missing);
    report("ClientMessage kinds marked no_handler that a module serves", unexpected);

    const auto records = velk::build_replicated_records(modules);
    std::string unapplied;
    for (std::size_t i = 0; i < velk::wire::state_mutation_kind_count; ++i) {
        const auto kind = static_cast<velk::wire::StateMutation::Kind>(i);
        if (!records->change(kind)) unapplied += " " + std::string(velk::wire::state_mutation_name(kind));
    }
    report("StateMutation kinds no module applies (register an applier in the module's register_replication)",
           unapplied);

    std::shared_ptr<velk::PeerServers> servers;
    try {
        servers = velk::build_peer_servers(modules);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-handler-check: the peer message servers cannot be filled: %s\n", e.what());
        return 1;
    }
    std::string unserved;
    for (std::size_t i = 0; i < velk::wire::peer_message_kind_count; ++i) {
        const auto kind = static_cast<velk::wire::PeerMessage::Kind>(i);
        if (!servers->find(kind)) unserved += " " + std::string(velk::wire::peer_message_name(kind));
    }
    report("PeerMessage kinds nobody serves (register a server in the owning module's register_peer_servers)",
           unserved);
    return missing.empty() && unexpected.empty() && unapplied.empty() && unserved.empty() ? 0 : 1;
}
