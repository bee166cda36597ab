#include "daemon/notes/notes_handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_search.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/vault_ops.hpp"
#include "daemon/rpc/replies.hpp"

namespace velk::notes {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr const char* kNotConfigured =
    "notes vault is not configured on this node (add a [notes] section to config.toml)";

enum class Transfer { upload, remove };

void spawn_transfer(std::shared_ptr<DaemonContext> state, std::optional<fs::path> path, Transfer kind) {
    if (!path) return;
    auto task = [](std::shared_ptr<DaemonContext> state, fs::path path, Transfer kind) -> asio::awaitable<void> {
        auto turn = co_await notes_runtime()->sync_turn();
        auto section = state->config->get()->notes;
        if (!sync_configured(section)) co_return;
        auto job = [s = *section, path, kind]() -> std::string {
            try {
                if (kind == Transfer::upload)
                    notes_push_file(s, path);
                else
                    notes_delete_key(s, path);
                return {};
            } catch (const Error& e) {
                return e.message();
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        auto error = co_await run_blocking(std::move(job));
        if (!error.empty())
            log::warn(log_target::notes_sync,
                      kind == Transfer::upload ? "notes: S3 push failed" : "notes: S3 delete failed",
                      {{"error", error}, {"path", path}});
    };
    asio::co_spawn(notes_runtime()->transfer_executor(), task(std::move(state), std::move(*path), kind), asio::detached);
}

// The vault directory, or NoteError's text.
std::optional<fs::path> vault_dir(DaemonContext& state) {
    auto section = state.config->get()->notes;
    if (!section) return std::nullopt;
    return notes_vault_dir(*section);
}

wire::ServerMessage not_configured(const wire::ClientMessage& m) {
    sm::NoteError e;
    e.message = kNotConfigured;
    switch (m.kind()) {
        case K::ReadNote: e.path = m.get_if<cm::ReadNote>()->path; break;
        case K::ReadNoteBinary: e.path = m.get_if<cm::ReadNoteBinary>()->path; break;
        case K::WriteNote: e.path = m.get_if<cm::WriteNote>()->path; break;
        case K::CreateNote: e.request_id = m.get_if<cm::CreateNote>()->request_id; break;
        case K::UploadNote: e.request_id = m.get_if<cm::UploadNote>()->request_id; break;
        case K::DeleteNote: e.request_id = m.get_if<cm::DeleteNote>()->request_id; break;
        case K::RenameNote: e.request_id = m.get_if<cm::RenameNote>()->request_id; break;
        case K::CopyNote: e.request_id = m.get_if<cm::CopyNote>()->request_id; break;
        case K::CreateFolder: e.request_id = m.get_if<cm::CreateFolder>()->request_id; break;
        case K::SearchNotes: e.request_id = m.get_if<cm::SearchNotes>()->request_id; break;
        default: break;
    }
    return e;
}

VaultReply run_file_arm(const fs::path& dir, const wire::ClientMessage& m) {
    switch (m.kind()) {
        case K::ListNotes: return list_notes(dir);
        case K::ReadNote: return read_note(dir, m.get_if<cm::ReadNote>()->path);
        case K::ReadNoteBinary: return read_note_binary(dir, m.get_if<cm::ReadNoteBinary>()->path);
        case K::WriteNote: {
            const auto* r = m.get_if<cm::WriteNote>();
            return write_note(dir, r->path, r->content, r->base_sha256);
        }
        case K::CreateNote: {
            const auto* r = m.get_if<cm::CreateNote>();
            return create_note(dir, r->path, r->request_id);
        }
        case K::UploadNote: {
            const auto* r = m.get_if<cm::UploadNote>();
            return upload_note(dir, r->path, r->data, r->request_id);
        }
        case K::DeleteNote: {
            const auto* r = m.get_if<cm::DeleteNote>();
            return delete_note(dir, r->path, r->request_id);
        }
        case K::RenameNote: {
            const auto* r = m.get_if<cm::RenameNote>();
            return rename_note(dir, r->from, r->to, r->request_id);
        }
        case K::CopyNote: {
            const auto* r = m.get_if<cm::CopyNote>();
            return copy_note(dir, r->from, r->to, r->request_id);
        }
        case K::CreateFolder: {
            const auto* r = m.get_if<cm::CreateFolder>();
            return create_folder(dir, r->path, r->request_id);
        }
        case K::SearchNotes: {
            const auto* r = m.get_if<cm::SearchNotes>();
            return {find_notes(dir, r->query, r->request_id), {}};
        }
        default: return {sm::Error{"not a notes request"}, {}};
    }
}

bool is_file_arm(K k) {
    switch (k) {
        case K::ListNotes:
        case K::ReadNote:
        case K::ReadNoteBinary:
        case K::WriteNote:
        case K::CreateNote:
        case K::UploadNote:
        case K::DeleteNote:
        case K::RenameNote:
        case K::CopyNote:
        case K::CreateFolder:
        case K::SearchNotes: return true;
        default: return false;
    }
}

}  // namespace

void spawn_note_upload(std::shared_ptr<DaemonContext> state, std::optional<fs::path> path) {
    spawn_transfer(std::move(state), std::move(path), Transfer::upload);
}
void spawn_note_delete(std::shared_ptr<DaemonContext> state, std::optional<fs::path> path) {
    spawn_transfer(std::move(state), std::move(path), Transfer::remove);
}

asio::awaitable<std::optional<rpc::Replies>> handle_notes_message(
    std::shared_ptr<DaemonContext> state, std::shared_ptr<NotesRuntime> runtime, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::SyncNotes: {
            auto reply = co_await sync_notes_request(state, runtime, message.get_if<cm::SyncNotes>()->direction);
            co_return rpc::Replies{std::move(reply)};
        }
        case K::TestNotesS3: {
            auto reply = co_await test_notes_s3_request(state);
            co_return rpc::Replies{std::move(reply)};
        }
        case K::GetNotesSettings: co_return rpc::Replies{get_notes_settings(*state)};
        case K::SetNotesSettings: {
            auto reply = co_await save_notes_settings_request(state, runtime, *message.get_if<cm::SetNotesSettings>());
            co_return rpc::Replies{std::move(reply)};
        }
        default: break;
    }
    if (!is_file_arm(message.kind())) co_return std::nullopt;
    auto dir = vault_dir(*state);
    if (!dir) co_return rpc::Replies{not_configured(message)};
    auto job = [d = *dir, message]() { return with_vault_rights(d, [&] { return run_file_arm(d, message); }); };
    VaultReply out = co_await run_blocking(std::move(job));
    if (auto* list = out.reply.get_if<sm::NoteList>()) list->last_sync_unix = runtime->read_last_sync();
    switch (message.kind()) {
        case K::DeleteNote:
            for (auto& p : out.changed) spawn_note_delete(state, p);
            break;
        case K::RenameNote:
            if (out.changed.size() == 2) {
                spawn_note_delete(state, out.changed[0]);
                spawn_note_upload(state, out.changed[1]);
            }
            break;
        default:
            for (auto& p : out.changed) spawn_note_upload(state, p);
    }
    co_return rpc::Replies{std::move(out.reply)};
}

}  // namespace velk::notes
