/*
 * Plugs the notes domain into the daemon: peer server, change push, request handlers and two
 * background loops, tied together by the process-wide NotesRuntime. start() readies that runtime
 * and spawns the sync loop and the vault watcher on it. stop() flags the end, wakes both waits and
 * closes the task scope, and wait_stopped() then joins the tasks for up to five seconds.
 */
#include "daemon/notes/notes_module.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/core/task_scope.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/notes/notes_handlers.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "daemon/notes/notes_sync_loop.hpp"
#include "daemon/notes/peer_notes_sync.hpp"
#include "daemon/notes/vault_ops.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::notes {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

// The signal carries no content, so the client gets a bare NotesChanged. Lag and closure are
// settled first and end the push early.
asio::awaitable<rpc::PushOutcome> push_notes_changed(Lasting<rpc::PushConnection> conn, RecvResult<Signal> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "notes_changed broadcast lagged")) co_return *o;
    co_return rpc::pushed(conn->send(wire::ServerMessage(wire::ServerMessage::Kind::NotesChanged)));
}

class NotesModule final : public DaemonModule {
public:
    explicit NotesModule(NeedsOf<NotesNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "notes"; }
    void register_peer_servers(PeerServers& servers) override { register_peer_notes_sync(servers, needs_); }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        pushes.add<Signal>(needs_().channels->notes_changed_tx, push_notes_changed);
    }

    void register_handlers(rpc::HandlerTable& table) override { register_notes_handlers(table, needs_); }

    asio::awaitable<void> start() override {
        auto executor = co_await asio::this_coro::executor;
        auto daemon = needs_();
        // The runtime outlives this module, so a flag left true by an earlier stop() must be
        // cleared before the loops start.
        runtime_->stopping = false;
        runtime_->set_transfer_runtime(daemon.transfer_runtime);
        tasks_.spawn(executor, notes_sync_loop(daemon, runtime_));
        tasks_.spawn(executor, vault_watch_loop(std::move(daemon), runtime_));
    }

    void stop() override {
        // Set before the wake-ups below: a loop woken first could still read false and wait again
        // with its wake-up spent.
        runtime_->stopping = true;
        runtime_->set_transfer_runtime(nullptr);
        runtime_->raise_resync();
        runtime_->raise_look();
        tasks_.close();
    }

    asio::awaitable<void> wait_stopped() override { co_await tasks_.join_for(std::chrono::seconds(5)); }

private:
    NeedsOf<NotesNeeds> needs_;
    TaskScope tasks_;
    std::shared_ptr<NotesRuntime> runtime_ = notes_runtime();
};

}  // namespace

std::unique_ptr<DaemonModule> make_notes_module(NeedsOf<NotesNeeds> needs) {
    return std::make_unique<NotesModule>(needs);
}

}  // namespace velk::notes
