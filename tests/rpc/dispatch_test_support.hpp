/*
 * Runs requests synchronously through the dispatch code. dispatch() blocks the calling thread
 * until the request's coroutine has ended, its replies queue up encoded in `outbound`, and sent()
 * drains and decodes them. State and connection context last as long as the harness, so a test
 * changes them first and then runs its requests.
 */
#pragma once
// Drives handle_client_message on a private io_context with a scripted cluster link, and reads
// what the connection would have sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/outbound.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/test_daemon_state.hpp"
#include "util/error.hpp"

namespace velk::test {

class DispatchHarness {
public:
    // The state must exist first, since the modules and the handler table are built from it. The
    // context gets only the sending half of the channel; the receiving half stays here for sent(),
    // or for a test to close.
    DispatchHarness() {
        state = test_daemon_state();
        state->handlers = build_handler_table(make_daemon_modules(state));
        ctx.connection_id = "c0ffee00-0000-4000-8000-000000000001";
        ctx.outbound = outbound.sender;
    }

    // Installs the fake link on first use and returns the same one afterwards, so call it before
    // dispatching a request that needs the cluster.
    FakeClusterLink& cluster() {
        if (!fake) {
            fake = std::make_shared<FakeClusterLink>();
            state->cluster = fake;
        }
        return *fake;
    }

    // Runs one request to its end; rethrows what the call threw.
    void dispatch(wire::ClientMessage message) {
        auto done = boost::asio::co_spawn(io, rpc::handle_client_message(state, ctx, std::move(message)),
                                          boost::asio::use_future);
        // run() leaves the context stopped once it is out of work. Without the restart a second
        // dispatch would run nothing, and done.get() would wait forever.
        io.restart();
        io.run();
        done.get();
    }

    // What reached the connection since the last call, decoded.
    std::vector<wire::ServerMessage> sent() {
        std::vector<wire::ServerMessage> out;
        while (auto item = outbound.receiver.try_pop()) out.push_back(rpc::decode_server_message(item->message.data()));
        return out;
    }

    std::vector<wire::ServerMessage> run(wire::ClientMessage message) {
        dispatch(std::move(message));
        return sent();
    }

    boost::asio::io_context io;
    std::shared_ptr<rpc::DaemonState> state;
    std::shared_ptr<FakeClusterLink> fake;
    rpc::Outbound outbound = rpc::make_outbound();
    rpc::ConnectionContext ctx;
};

// For a reply that is no error the result is its kind in angle brackets, so a failed comparison
// shows what came instead.
inline std::string error_text(const wire::ServerMessage& m) {
    auto* e = m.get_if<wire::server_message::Error>();
    return e ? e->message : "<" + std::string(m.kind_name()) + ">";
}

}  // namespace velk::test
