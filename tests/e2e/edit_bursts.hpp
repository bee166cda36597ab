#pragma once
// Edits of one session's record sent in a burst, as a client that does not wait for each answer
// sends them: renames and tag changes, interleaved, each answered. What the last of them left is
// what every node must list and what a restart must read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {

struct EditedRecord {
    std::string name;
    std::vector<std::string> tags;
};

// Sends `edits` renames and, with `with_tags`, as many tag changes of session `id` through `c`,
// without waiting, and takes their answers. On the node that runs the session each rename's
// answer comes beside the record every client of that node is sent (both `session_updated`): a
// rename is answered once it was seen `seen_per_rename` times. The record left: the name of the
// rename made last (its record's `last_active` is the latest), the tags of the tag change
// answered last. Nothing, with a test failure, when an answer does not come.
inline std::optional<EditedRecord> edit_burst(TypedClient& c, const Uuid& id, const std::string& label, int edits,
                                              int seen_per_rename, bool with_tags = true) {
    namespace cm = wire::client_message;
    namespace sm = wire::server_message;
    std::map<std::string, int> seen;
    for (int i = 0; i < edits; ++i) {
        const std::string name = label + "-" + std::to_string(i);
        seen[name] = 0;
        c.send(cm::RenameSession{id, name});
        if (with_tags) c.send(cm::TagSession{id, {label, "tag-" + std::to_string(i)}});
    }
    EditedRecord left;
    std::optional<SystemTime> latest;
    int tag_answers = 0;
    auto answered = [&] {
        if (with_tags && tag_answers < edits) return false;
        return std::all_of(seen.begin(), seen.end(), [&](const auto& e) { return e.second >= seen_per_rename; });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the burst " << label << " was not answered: " << tag_answers << " tag changes";
            return std::nullopt;
        }
        auto m = c.next_matching(
            [&](const wire::ServerMessage& m) {
                if (const auto* u = m.get_if<sm::SessionUpdated>()) return u->session.id == id;
                if (const auto* t = m.get_if<sm::SessionTagsUpdated>()) return t->session_id == id;
                return m.kind() == wire::ServerMessage::Kind::Error;
            },
            std::chrono::seconds(1));
        if (!m) continue;
        if (const auto* e = m->get_if<sm::Error>()) {
            ADD_FAILURE() << "an edit of the burst " << label << " failed: " << e->message;
            return std::nullopt;
        }
        if (const auto* t = m->get_if<sm::SessionTagsUpdated>()) {
            ++tag_answers;
            left.tags = t->tags;
            continue;
        }
        const auto& record = m->get_if<sm::SessionUpdated>()->session;
        const auto it = record.name ? seen.find(*record.name) : seen.end();
        if (it == seen.end()) continue;
        ++it->second;
        if (!latest || record.last_active > *latest) {
            latest = record.last_active;
            left.name = it->first;
        }
    }
    return left;
}

// The session's record in the next listing of every session `c` is sent (the one a connection is
// sent first counts); nothing when it lists none.
inline std::optional<wire::SessionInfo> listed_record(TypedClient& c, const Uuid& id) {
    c.send(kListSessions);
    auto list = c.next<wire::server_message::SessionList>({}, std::chrono::seconds(30));
    if (!list) return std::nullopt;
    for (const auto& s : list->sessions)
        if (s.id == id) return s;
    return std::nullopt;
}

}  // namespace velk::test
