#pragma once
// A domain as the daemon sees it: the handlers it serves, the replicated records it applies, the
// peer messages it serves, the pushes it publishes and the loops it runs. The list of modules (app/daemon_modules.cpp) is the
// one place a new domain is named.
#include "util/awaitable.hpp"

#include <memory>
#include <string_view>

namespace velk {
class PeerServers;
class ReplicatedRecords;
namespace net {
class Router;
}
namespace rpc {
class ClientPushes;
class HandlerTable;
}  // namespace rpc

class DaemonModule {
public:
    virtual ~DaemonModule() = default;
    virtual std::string_view name() const = 0;
    // Before serving: fill this domain's entries of the handler table.
    virtual void register_handlers(rpc::HandlerTable& table) {}
    // Before serving: what this domain does with the replicated records it owns.
    virtual void register_replication(ReplicatedRecords& records) {}
    // Before serving: the servers of the peer message kinds this domain owns.
    virtual void register_peer_servers(PeerServers& servers) {}
    // Once the shared state exists, before serving: the broadcast channels this domain publishes
    // to every client and what each event becomes (the pushes live in the daemon's state, which
    // the module's needs reach only weakly).
    virtual void register_domain_pushes(rpc::ClientPushes& pushes) {}
    // Once the shared state exists, before serving: this domain's HTTP routes on the client port,
    // after the transport's own (/ws, /health, /identify), in module order.
    virtual void register_routes(net::Router& router) {}
    // After the database and the shared state exist, before the listener serves: restore what
    // the domain keeps and start its loops, with what its needs reach.
    virtual boost::asio::awaitable<void> start() { co_return; }
    // Once every module has started, before the listener serves: take part in the world outside
    // (a peer's snapshot applied earlier would meet a domain that has not restored its records).
    virtual void begin_serving() {}
    // Once the client listener is bound: start-up work that nothing a client asks waits for, and
    // that would only hold the first answer back (running a program, an HTTP request).
    virtual void listening() {}
    // At shutdown, after the listener stopped and before the runtimes go: stop the loops.
    virtual void stop() {}
    // Right after this module's stop, before the next module stops: wait for what the stop
    // ended, so that nothing of this domain still runs once the modules and the runtimes go.
    virtual boost::asio::awaitable<void> wait_stopped() { co_return; }
};

}  // namespace velk
