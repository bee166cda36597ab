#include "daemon/notes/notes_module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "daemon/core/daemon_state.hpp"
#include "daemon/notes/notes_routing.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "daemon/notes/notes_sync_loop.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"

namespace velk::notes {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

// Requests that name a node are routed before the table; a copy arriving here names none.
asio::awaitable<Replies> notes_request(rpc::Request req) {
    co_return co_await server::handle_notes_request(req.state, req.message, std::nullopt);
}

// The settings requests are routed here by their own node field: refused, forwarded without
// it, or answered on this node; every reply carries the node the client named.
asio::awaitable<Replies> settings_request(rpc::Request req) {
    wire::ClientMessage message = req.message;
    std::optional<std::string> node_id;
    if (auto* get = message.get_if<cm::GetNotesSettings>()) node_id = std::exchange(get->node_id, std::nullopt);
    if (auto* set = message.get_if<cm::SetNotesSettings>()) node_id = std::exchange(set->node_id, std::nullopt);
    auto target = server::resolve_notes_target(*req.state->cluster, node_id);
    Replies replies;
    if (target.kind == server::NotesTarget::Kind::refused) {
        replies.push_back(server::notes_error_reply(message, node_id, std::move(target.refusal)));
    } else if (target.kind == server::NotesTarget::Kind::remote) {
        replies = co_await server::forward_notes_request(*req.state->cluster, target.node, message);
    } else if (auto* set = message.get_if<cm::SetNotesSettings>()) {
        replies.push_back(co_await save_notes_settings_request(req.state, notes_runtime(), *set));
    } else {
        replies.push_back(get_notes_settings(*req.state));
    }
    for (auto& reply : replies) reply = server::complete_notes_reply(std::move(reply), message, node_id);
    co_return replies;
}

class NotesModule final : public DaemonModule {
public:
    std::string_view name() const override { return "notes"; }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add({K::ListNotes, K::ReadNote, K::ReadNoteBinary, K::WriteNote, K::CreateNote, K::UploadNote,
                   K::DeleteNote, K::RenameNote, K::CopyNote, K::CreateFolder, K::SearchNotes, K::SyncNotes,
                   K::TestNotesS3},
                  notes_request);
        table.add({K::GetNotesSettings, K::SetNotesSettings}, settings_request);
    }

    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        auto executor = co_await asio::this_coro::executor;
        runtime_->stopping = false;
        asio::co_spawn(executor, notes_sync_loop(state, runtime_), asio::detached);
        asio::co_spawn(executor, vault_watch_loop(state, runtime_), asio::detached);
    }

    void stop() override {
        runtime_->stopping = true;
        runtime_->raise_resync();
    }

private:
    std::shared_ptr<NotesRuntime> runtime_ = notes_runtime();
};

}  // namespace

std::unique_ptr<DaemonModule> make_notes_module() { return std::make_unique<NotesModule>(); }

}  // namespace velk::notes
