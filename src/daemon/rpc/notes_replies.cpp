#include "daemon/rpc/notes_replies.hpp"

#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using SK = wire::ServerMessage::Kind;

namespace {

sm::NoteError note_error(std::string message, const std::optional<std::string>& node_id,
                         std::optional<std::string> path = std::nullopt,
                         std::optional<std::string> request_id = std::nullopt) {
    sm::NoteError e;
    e.node_id = node_id;
    e.path = std::move(path);
    e.request_id = std::move(request_id);
    e.message = std::move(message);
    return e;
}

template <typename T>
void stamp(wire::ServerMessage& reply, const std::optional<std::string>& node_id) {
    reply.get_if<T>()->node_id = node_id;
}

}  // namespace

wire::ServerMessage notes_error_reply(const wire::ClientMessage& request, const std::optional<std::string>& node_id,
                                      std::string message) {
    switch (request.kind()) {
        case K::ListNotes: return note_error(std::move(message), node_id);
        case K::ReadNote: return note_error(std::move(message), node_id, request.get_if<cm::ReadNote>()->path);
        case K::ReadNoteBinary:
            return note_error(std::move(message), node_id, request.get_if<cm::ReadNoteBinary>()->path);
        case K::WriteNote: return note_error(std::move(message), node_id, request.get_if<cm::WriteNote>()->path);
        case K::CreateNote: {
            const auto* m = request.get_if<cm::CreateNote>();
            return note_error(std::move(message), node_id, m->path, m->request_id);
        }
        case K::UploadNote: {
            const auto* m = request.get_if<cm::UploadNote>();
            return note_error(std::move(message), node_id, m->path, m->request_id);
        }
        case K::DeleteNote: {
            const auto* m = request.get_if<cm::DeleteNote>();
            return note_error(std::move(message), node_id, m->path, m->request_id);
        }
        case K::CreateFolder: {
            const auto* m = request.get_if<cm::CreateFolder>();
            return note_error(std::move(message), node_id, m->path, m->request_id);
        }
        case K::RenameNote: {
            const auto* m = request.get_if<cm::RenameNote>();
            return note_error(std::move(message), node_id, m->from, m->request_id);
        }
        case K::CopyNote: {
            const auto* m = request.get_if<cm::CopyNote>();
            return note_error(std::move(message), node_id, m->from, m->request_id);
        }
        case K::SearchNotes:
            return note_error(std::move(message), node_id, std::nullopt, request.get_if<cm::SearchNotes>()->request_id);
        case K::GetNotesSettings:
        case K::SetNotesSettings: {
            sm::NotesSettingsError e;
            e.node_id = node_id;
            e.message = std::move(message);
            return e;
        }
        case K::SyncNotes: {
            sm::NotesSyncResult r;
            r.node_id = node_id;
            r.direction = request.get_if<cm::SyncNotes>()->direction;
            r.error = std::move(message);
            return r;
        }
        case K::TestNotesS3: {
            sm::NotesS3TestResult r;
            r.node_id = node_id;
            r.ok = false;
            r.message = std::move(message);
            return r;
        }
        default: return error_message(std::move(message));
    }
}

void stamp_notes_reply_node_id(wire::ServerMessage& reply, const std::optional<std::string>& node_id) {
    switch (reply.kind()) {
        case SK::NoteList: stamp<sm::NoteList>(reply, node_id); break;
        case SK::NoteContent: stamp<sm::NoteContent>(reply, node_id); break;
        case SK::NoteBinary: stamp<sm::NoteBinary>(reply, node_id); break;
        case SK::NoteSaved: stamp<sm::NoteSaved>(reply, node_id); break;
        case SK::NoteWriteConflict: stamp<sm::NoteWriteConflict>(reply, node_id); break;
        case SK::NoteActionResult: stamp<sm::NoteActionResult>(reply, node_id); break;
        case SK::NoteSearchResults: stamp<sm::NoteSearchResults>(reply, node_id); break;
        case SK::NoteError: stamp<sm::NoteError>(reply, node_id); break;
        case SK::NotesSettings: stamp<sm::NotesSettings>(reply, node_id); break;
        case SK::NotesSettingsError: stamp<sm::NotesSettingsError>(reply, node_id); break;
        case SK::NotesSyncResult: stamp<sm::NotesSyncResult>(reply, node_id); break;
        case SK::NotesS3TestResult: stamp<sm::NotesS3TestResult>(reply, node_id); break;
        default: break;
    }
}

wire::ServerMessage complete_notes_reply(wire::ServerMessage reply, const wire::ClientMessage& request,
                                         const std::optional<std::string>& node_id) {
    if (auto* e = reply.get_if<sm::Error>()) return notes_error_reply(request, node_id, std::move(e->message));
    stamp_notes_reply_node_id(reply, node_id);
    return reply;
}

}  // namespace velk::rpc
