/*
 * Answers the notes requests of clients. A vault request finds the vault directory in the config,
 * runs its file operation off the coroutine through run_blocking, starts S3 transfers for the
 * paths that changed, and returns the reply without waiting for them. Overloads of vault_op,
 * name_request and mirror, chosen by request type, let one handler template serve all the vault
 * kinds. Sync, S3 test and settings requests are passed on to functions of their own.
 */
#include "daemon/notes/notes_handlers.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_search.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/vault_ops.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::notes {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr const char* kNotConfigured =
    "notes vault is not configured on this node (add a [notes] section to config.toml)";

enum class Transfer { upload, remove };

// Starts one S3 transfer in the background. Its failure is only logged, since the client's reply
// does not wait for it; an empty path starts nothing.
void spawn_transfer(const NotesNeeds& daemon, std::optional<fs::path> path, Transfer kind) {
    if (!path) return;
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would be gone with the lambda object once this function
    // returns.
    auto task = [](std::shared_ptr<SharedConfig> config, fs::path path, Transfer kind) -> asio::awaitable<void> {
        // The turn is held until the coroutine ends, so it covers the whole transfer. The config
        // is read only after the turn has come, so a transfer that waited goes by the settings of
        // that moment, and ends quietly if sync is no longer configured.
        auto turn = co_await notes_runtime()->sync_turn();
        auto section = config->get()->notes;
        if (!sync_configured(section)) co_return;
        // The job owns copies of the settings and the path, and turns exceptions into text: an
        // empty string means the transfer succeeded.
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
    daemon.tasks->spawn(notes_runtime()->transfer_executor(), task(daemon.config, std::move(*path), kind),
                        TaskScope::Work::request);
}

// The vault directory, or NoteError's text.
std::optional<fs::path> vault_dir(const NotesNeeds& daemon) {
    // The section is copied out of the config, so it stays valid whatever happens to the config
    // object it came from.
    auto section = daemon.config->get()->notes;
    if (!section) return std::nullopt;
    return notes_vault_dir(*section);
}

// What of the request NoteError names when there is no vault.
void name_request(sm::NoteError&, const cm::ListNotes&) {}
void name_request(sm::NoteError& e, const cm::ReadNote& r) { e.path = r.path; }
void name_request(sm::NoteError& e, const cm::ReadNoteBinary& r) { e.path = r.path; }
void name_request(sm::NoteError& e, const cm::WriteNote& r) { e.path = r.path; }
// The fallback for requests that carry a request_id. The overloads above win for their exact
// types, which are named by path, or not at all for a listing. A new request type without a
// request_id needs an overload of its own.
template <typename T>
void name_request(sm::NoteError& e, const T& r) {
    e.request_id = r.request_id;
}

template <typename T>
sm::NoteError not_configured(const T& request) {
    sm::NoteError e;
    e.message = kNotConfigured;
    name_request(e, request);
    return e;
}

VaultReply<K::ListNotes> vault_op(const fs::path& dir, const cm::ListNotes&) { return list_notes(dir); }
VaultReply<K::ReadNote> vault_op(const fs::path& dir, const cm::ReadNote& r) { return read_note(dir, r.path); }
VaultReply<K::ReadNoteBinary> vault_op(const fs::path& dir, const cm::ReadNoteBinary& r) {
    return read_note_binary(dir, r.path);
}
VaultReply<K::WriteNote> vault_op(const fs::path& dir, const cm::WriteNote& r) {
    return write_note(dir, r.path, r.content, r.base_sha256);
}
VaultReply<K::CreateNote> vault_op(const fs::path& dir, const cm::CreateNote& r) {
    return create_note(dir, r.path, r.request_id);
}
VaultReply<K::UploadNote> vault_op(const fs::path& dir, const cm::UploadNote& r) {
    return upload_note(dir, r.path, r.data, r.request_id);
}
VaultReply<K::DeleteNote> vault_op(const fs::path& dir, const cm::DeleteNote& r) {
    return delete_note(dir, r.path, r.request_id);
}
VaultReply<K::RenameNote> vault_op(const fs::path& dir, const cm::RenameNote& r) {
    return rename_note(dir, r.from, r.to, r.request_id);
}
VaultReply<K::CopyNote> vault_op(const fs::path& dir, const cm::CopyNote& r) {
    return copy_note(dir, r.from, r.to, r.request_id);
}
VaultReply<K::CreateFolder> vault_op(const fs::path& dir, const cm::CreateFolder& r) {
    return create_folder(dir, r.path, r.request_id);
}
// A search changes no file, so its list of changed paths is empty and nothing is mirrored.
VaultReply<K::SearchNotes> vault_op(const fs::path& dir, const cm::SearchNotes& r) {
    return {find_notes(dir, r.query, r.request_id), {}};
}

// What the S3 mirror is told of the paths an operation changed.
template <typename T>
void mirror(const NotesNeeds& daemon, const VaultReply<T::kind_v>& out, const T&) {
    // Every changed path is uploaded, unless one of the two overloads below fits the request: a
    // delete must remove the key instead, and a rename needs both.
    for (const auto& p : out.changed) spawn_transfer(daemon, p, Transfer::upload);
}
void mirror(const NotesNeeds& daemon, const VaultReply<K::DeleteNote>& out, const cm::DeleteNote&) {
    for (const auto& p : out.changed) spawn_transfer(daemon, p, Transfer::remove);
}
void mirror(const NotesNeeds& daemon, const VaultReply<K::RenameNote>& out, const cm::RenameNote&) {
    // The order matters: the old path comes first and the new one second. Renaming a.md to b.md
    // gives {a.md, b.md}, so a.md is removed from S3 and b.md uploaded. Without exactly two paths
    // nothing is sent, which also keeps the indexes below in range.
    if (out.changed.size() != 2) return;
    spawn_transfer(daemon, out.changed[0], Transfer::remove);
    spawn_transfer(daemon, out.changed[1], Transfer::upload);
}

// The handler of vault request `T`: exactly one reply, from this node's own vault (the router
// has settled where a notes request runs).
template <typename T>
asio::awaitable<wire::AnswerTo<T>> vault_request(NotesNeeds daemon, rpc::Request req) {
    const T& request = req.as<T>();
    auto dir = vault_dir(daemon);
    if (!dir) co_return not_configured(request);
    // The job takes copies of the directory and the request, so it does not depend on this
    // coroutine's variables while it runs elsewhere. The inner lambda may refer to them, being
    // called within with_vault_rights.
    auto job = [d = *dir, request]() { return with_vault_rights(d, [&] { return vault_op(d, request); }); };
    VaultReply<T::kind_v> out = co_await run_blocking(std::move(job));
    // Only a listing reports the time of the last sync, and only when it succeeded: for any other
    // reply get_if gives null and the reply stays as it is.
    if constexpr (T::kind_v == K::ListNotes)
        if (auto* list = out.reply.template get_if<sm::NoteList>())
            list->last_sync_unix = notes_runtime()->read_last_sync();
    // Must come before the reply is moved out, as both are parts of out.
    mirror(daemon, out, request);
    co_return std::move(out.reply);
}

asio::awaitable<wire::Answer<K::SyncNotes>> sync_request(NotesNeeds daemon, rpc::Request req) {
    co_return co_await sync_notes_request(std::move(daemon), notes_runtime(), req.as<cm::SyncNotes>().direction);
}

asio::awaitable<wire::Answer<K::TestNotesS3>> test_s3_request(NotesNeeds daemon, rpc::Request) {
    co_return co_await test_notes_s3_request(std::move(daemon));
}

asio::awaitable<wire::Answer<K::GetNotesSettings>> get_settings_request(NotesNeeds daemon, rpc::Request) {
    co_return get_notes_settings(daemon);
}

asio::awaitable<wire::Answer<K::SetNotesSettings>> set_settings_request(NotesNeeds daemon, rpc::Request req) {
    co_return co_await save_notes_settings_request(std::move(daemon), notes_runtime(), req.as<cm::SetNotesSettings>());
}

}  // namespace

// Ties each request kind to its handler. The kind and the type given to vault_request must match,
// because the handler reads the request as that type.
void register_notes_handlers(rpc::HandlerTable& table, NeedsOf<NotesNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::ListNotes>(vault_request<cm::ListNotes>);
    handlers.add<K::ReadNote>(vault_request<cm::ReadNote>);
    handlers.add<K::ReadNoteBinary>(vault_request<cm::ReadNoteBinary>);
    handlers.add<K::WriteNote>(vault_request<cm::WriteNote>);
    handlers.add<K::CreateNote>(vault_request<cm::CreateNote>);
    handlers.add<K::UploadNote>(vault_request<cm::UploadNote>);
    handlers.add<K::DeleteNote>(vault_request<cm::DeleteNote>);
    handlers.add<K::RenameNote>(vault_request<cm::RenameNote>);
    handlers.add<K::CopyNote>(vault_request<cm::CopyNote>);
    handlers.add<K::CreateFolder>(vault_request<cm::CreateFolder>);
    handlers.add<K::SearchNotes>(vault_request<cm::SearchNotes>);
    handlers.add<K::SyncNotes>(sync_request);
    handlers.add<K::TestNotesS3>(test_s3_request);
    handlers.add<K::GetNotesSettings>(get_settings_request);
    handlers.add<K::SetNotesSettings>(set_settings_request);
}

}  // namespace velk::notes
