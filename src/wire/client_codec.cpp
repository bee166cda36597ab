#include "wire/json/owned_text.hpp"
#include "wire/keystroke_text.hpp"
#include "wire/messages.hpp"
#include "wire/runtime/tagged.hpp"

namespace velk::wire {

std::string serialize_client_message(const ClientMessage& m) {
    std::string out;
    out.reserve(codec::kMessageCapacity);
    write(out, m);
    return out;
}

namespace {
ClientMessage client_message_of(json::Reader& r) {
    ClientMessage m = client_message_from_text(r);
    r.end();
    return m;
}
}  // namespace

ClientMessage deserialize_client_message(std::string_view text) {
    if (auto keystroke = read_plain_keystroke(text)) return std::move(*keystroke);
    json::Arena arena;
    json::Reader r(text, arena);
    return client_message_of(r);
}

ClientMessage deserialize_client_message_in_place(std::string& text) {
    if (auto keystroke = take_plain_keystroke(text)) return std::move(*keystroke);
    json::OwnedText owned(text);
    json::Arena arena;
    json::Reader r(owned, arena);
    return client_message_of(r);
}

ClientMessage::Kind parse_client_message_tag(std::string_view tag) {
    int k = codec::lookup(client_message_tags, tag);
    return k >= 0 ? static_cast<ClientMessage::Kind>(k) : ClientMessage::Kind::Unknown;
}

namespace {
template <typename T>
bool take_from(ClientMessage& m, NotesNodeTarget& out) {
    T* p = m.get_if<T>();
    if (!p) return false;
    out.applicable = true;
    out.node_id = std::move(p->node_id);
    p->node_id.reset();
    return true;
}
}  // namespace

NotesNodeTarget take_notes_node_id(ClientMessage& m) {
    using namespace client_message;
    NotesNodeTarget t;
    take_from<ListNotes>(m, t) || take_from<ReadNote>(m, t) || take_from<ReadNoteBinary>(m, t) ||
        take_from<WriteNote>(m, t) || take_from<CreateNote>(m, t) || take_from<UploadNote>(m, t) ||
        take_from<DeleteNote>(m, t) || take_from<RenameNote>(m, t) || take_from<CopyNote>(m, t) ||
        take_from<CreateFolder>(m, t) || take_from<SearchNotes>(m, t) || take_from<SyncNotes>(m, t) ||
        take_from<TestNotesS3>(m, t);
    return t;
}

void fmt_debug_client_message(const ClientMessage& m, std::string& sink) { debug(sink, m); }

std::string debug_text(const ClientMessage& m) {
    std::string out;
    debug(out, m);
    return out;
}

std::string_view message_debug_label(std::string_view text) {
    text = text.substr(0, text.find('('));
    text = text.substr(0, text.find('{'));
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace velk::wire
