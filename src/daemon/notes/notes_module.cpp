#include "daemon/notes/notes_module.hpp"

#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/routed_requests.hpp"

namespace velk::notes {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

// Requests that name a node are routed before the table; a copy arriving here names none.
asio::awaitable<rpc::Replies> notes_request(rpc::Request req) {
    co_return co_await server::handle_notes_request(req.state, req.message, std::nullopt);
}

class NotesModule final : public DaemonModule {
public:
    std::string_view name() const override { return "notes"; }
    void register_handlers(rpc::HandlerTable& table) override {
        table.add({K::ListNotes, K::ReadNote, K::ReadNoteBinary, K::WriteNote, K::CreateNote, K::UploadNote,
                   K::DeleteNote, K::RenameNote, K::CopyNote, K::CreateFolder, K::SearchNotes, K::SyncNotes,
                   K::TestNotesS3},
                  notes_request);
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_notes_module() { return std::make_unique<NotesModule>(); }

}  // namespace velk::notes
