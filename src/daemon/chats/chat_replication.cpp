/*
 * Turns chat changes and snapshots from peers into stored rows, workspace files and client
 * messages on this node. The registered handlers wrap the work in a coroutine and push it onto the
 * chats' apply queue. Upserts, workspace updates and snapshots then go through store_record, which
 * hands apply_replicated_chat to run_blocking, while appended lines and removals go straight to
 * the database functions. Workspace files are written before the row is stored, and the stored
 * workspace_updated_at decides whether incoming files are written at all. What clients receive is
 * read back from the database after the change, apart from stream deltas, which are passed on
 * unstored.
 */
#include "daemon/chats/chat_replication.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/chats/chat_apply_queue.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_relocation.hpp"
#include "daemon/chats/chat_seed_store.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_workspace.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "wire/server_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace smu = wire::state_mutation;
namespace sm = wire::server_message;

namespace {

std::string notes_dir(ChatNeeds& state) {
    auto config = state.config->get();
    if (!config->notes) return (ensure_data_dir() / "notes").string();
    return notes::notes_vault_dir(*config->notes).string();
}

// The account the chat's agent runs as here, when this daemon could hand files to it.
std::optional<platform::UserIdentity> run_as_account(const std::shared_ptr<ChatNeeds>& state,
                                                     const std::optional<Uuid>& project_id) {
    // Without root there is no account to hand files to, so the lookup is skipped and the files
    // stay with the daemon's own user.
    if (::geteuid() != 0) return std::nullopt;
    try {
        // The runtime may be null here because only run_as_user is read from the context. A
        // project's own user wins over the node's default, so the account can differ from chat to
        // chat.
        auto user = resolve_chat_run_as_user(chat_context(state, nullptr, project_id).run_as_user);
        if (!user) return std::nullopt;
        return platform::lookup_user_identity(*user);
    } catch (const std::exception&) {
        return std::nullopt;  // chats refuse root: nothing is given away
    }
}

// Gathers everything the blocking job needs by value, then lets apply_replicated_chat do the file
// and database work there. The result is true only for a chat that was new on this node.
asio::awaitable<bool> store_record(std::shared_ptr<ChatNeeds> state, wire::ChatRecord record) {
    co_await hold_for_test(test_hooks::chat_copy_waits_for_file());
    auto db = state->database;
    auto workspaces = (ensure_data_dir() / "chat-workspaces").string();
    auto vault = notes_dir(*state);
    // Has to come before the job is built, because the record, with its project_id, is moved into
    // the job's capture.
    auto run_as = run_as_account(state, record.project_id);
    auto job = [db, record = std::move(record), workspaces, vault, run_as] {
        return apply_replicated_chat(*db, record, workspaces, vault, run_as);
    };
    co_return co_await run_blocking(std::move(job));
}

// What replication writes into a workspace that moved into the run-as account's home belongs to
// that account, as the move made the rest of it, and no link of the account's leads it elsewhere.
std::optional<WorkspaceHome> workspace_home(const std::optional<platform::UserIdentity>& run_as,
                                            const std::string& dir) {
    if (!run_as || !run_as->home || ::geteuid() != 0) return std::nullopt;
    // Both paths are normalised as text first, so a folder such as /home/a/../b/chat is compared
    // as /home/b/chat and does not pass as lying inside /home/a.
    if (!strictly_inside(fs::path(dir).lexically_normal(), run_as->home->lexically_normal())) return std::nullopt;
    return WorkspaceHome{*run_as->home, platform::FileOwner{run_as->uid, run_as->gid}};
}

}  // namespace

// Works in a fixed order: refuse removed chats, choose the folder, write the files if they are
// newer, then store the row. If writing throws, the row keeps its old workspace time, so the same
// record still counts as newer when it arrives again.
bool apply_replicated_chat(db::Database& database, const wire::ChatRecord& record,
                           const std::string& chat_workspaces_dir, const std::string& notes_vault_dir,
                           const std::optional<platform::UserIdentity>& run_as) {
    // The store refuses a chat removed here: none of its files are written for it.
    if (db_chat_removed(database, record.id)) return false;
    auto local = db_load_chat(database, record.id);
    std::string dir;
    if (record.workspace_kind == wire::ChatWorkspaceKind::Notes) {
        dir = notes_vault_dir;
    } else if (!local || local->workspace_kind != record.workspace_kind) {
        // A chat that is new here, or whose workspace kind changed, gets a folder derived from the
        // id and title below this node's own workspaces directory. The sender's path plays no
        // part.
        dir = (fs::path(chat_workspaces_dir) / replicated_workspace_folder(record.id, record.title)).string();
    } else {
        // The folder already recorded here is kept, so a chat renamed from "Plan" to "Trip" on a
        // peer stays where its files are.
        dir = local->workspace_dir;
    }
    auto stored = db_load_chat_record(database, record.id);
    // Strictly later counts as newer. With 10:00 stored, an incoming 10:00 leaves the files alone
    // and 10:01 writes them; the row is offered to the store in both cases.
    const bool newer = !stored || record.workspace_updated_at > stored->workspace_updated_at;
    bool fresh_folder = false;
    // A notes chat works in the shared vault, so its record's entries are not written out. The
    // vault is opened even when the record is not newer, and an error there ends the call before
    // the row is stored.
    if (record.workspace_kind == wire::ChatWorkspaceKind::Notes) {
        auto vault = notes::open_notes_vault(dir);
        if (const auto* err = notes::error_of(vault)) throw Error(*err);
    } else if (newer) {
        std::error_code ec;
        // Must be read before the entries are written, since writing them creates the folder. The
        // link itself is examined, not its target, so a dangling link at this path counts as
        // existing and is not removed below.
        fresh_folder = fs::symlink_status(dir, ec).type() == fs::file_type::not_found;
        // The entries of the stored record are passed along as the previous state, or an empty
        // list when this node has no record yet.
        materialize_workspace_entries(dir, stored ? stored->workspace_entries : std::vector<wire::ChatWorkspaceEntry>{},
                                      record.workspace_entries, workspace_home(run_as, dir));
    }
    const auto outcome = db_upsert_replicated_chat(database, record, dir);
    // A removal that came in while the files were written leaves no folder made for them.
    if (outcome == ReplicatedChatStore::refused && fresh_folder) {
        std::error_code ec;
        // Reached only for a folder that did not exist before this call, so an older workspace or
        // the notes vault is not deleted. The error code overload keeps a failed cleanup from
        // throwing.
        fs::remove_all(dir, ec);
    }
    return outcome == ReplicatedChatStore::created;
}

// Runs in four steps: pick out the records that differ, store them one at a time, apply the
// tombstones, and send one list if anything changed.
asio::awaitable<void> apply_replicated_snapshot(std::shared_ptr<ChatNeeds> state, std::vector<wire::ChatRecord> chats,
                                                std::vector<std::pair<Uuid, SystemTime>> removed) {
    auto db = state->database;
    if (!db) co_return;
    // A snapshot mostly repeats what this node holds: only the chats it changes are stored, and
    // clients hear of it only when it changed something.
    auto changing = [db, chats = std::move(chats)]() mutable {
        std::vector<wire::ChatRecord> out;
        for (auto& record : chats) {
            bool changes = true;  // a failed look is the store's to report
            try {
                // The look happens before the record is moved into the output, and a look that
                // throws leaves changes at true, so the record still reaches store_record, whose
                // failure is logged with the chat's id.
                changes = db_replicated_chat_changes(*db, record);
            } catch (const std::exception&) {
            }
            if (changes) out.push_back(std::move(record));
        }
        return out;
    };
    auto changed = co_await run_blocking(std::move(changing));
    bool any = false;
    for (auto& record : changed) {
        // Copied out first because the record is moved into store_record, and the log line in the
        // handler still needs the id.
        const auto id = record.id;
        try {
            co_await store_record(state, std::move(record));
            // Set for updated chats as well as new ones, since the return value of store_record is
            // not looked at. A chat that throws is logged and the loop goes on with the next.
            any = true;
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to apply replicated chat",
                      {{"chat_id", id.to_string()}, {"error", e.what()}});
        }
    }
    auto remove = [db, removed = std::move(removed)] { return db_remove_replicated_chats(*db, removed); };
    const bool deleted = co_await run_blocking(std::move(remove));
    if (!any && !deleted) co_return;
    auto list = [db] { return db_list_chats(*db); };
    auto listed = co_await run_blocking(std::move(list));
    push_chat_change(*state, wire::ServerMessage(sm::ChatList{std::move(listed)}));
}

// Handles one of four kinds of change and ignores other kinds. Without a database nothing is
// applied or announced.
asio::awaitable<void> apply_replicated_change(std::shared_ptr<ChatNeeds> state, wire::StateMutation change) {
    if (!state->database) co_return;
    auto& db = *state->database;
    if (const auto* up = change.get_if<smu::ChatUpserted>()) {
        const auto id = up->chat.id;
        // The chat is copied, not moved, because it belongs to the change that up points into.
        const bool created = co_await store_record(state, up->chat);
        // Reading the chat back gives clients this node's view, with its local folder. A chat the
        // store refused because it was removed here is not found, so nothing is announced.
        if (auto chat = db_load_chat(db, id)) {
            if (created)
                push_chat_change(*state, wire::ServerMessage(sm::ChatCreated{std::move(*chat)}));
            else
                push_chat_change(*state, wire::ServerMessage(sm::ChatUpdated{std::move(*chat)}));
        }
    } else if (const auto* line = change.get_if<smu::ChatLineAppended>()) {
        // Stream deltas are shown to clients as they pass but not written to the transcript, so
        // this test has to come before the append.
        if (is_stream_delta_line(line->entry.line)) {
            if (auto chat = db_load_chat(db, line->chat_id)) push_chat_line(*state, *chat, line->entry.line);
            co_return;
        }
        // A line for a chat this node does not hold is dropped; no chat is created for it.
        if (!db_load_chat(db, line->chat_id)) co_return;
        bool fresh = false;
        try {
            fresh = db_append_chat_transcript_entry(db, line->chat_id, line->entry);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to persist replicated chat line",
                      {{"chat_id", line->chat_id.to_string()}, {"error", e.what()}});
            co_return;
        }
        // Applied even when the append reports the entry as not fresh, whereas the push to clients
        // below is for fresh entries only.
        if (line->conversation_id)
            db_set_chat_conversation_id(db, line->chat_id, *line->conversation_id, line->entry.recorded_at);
        if (fresh)
            if (auto chat = db_load_chat(db, line->chat_id)) push_chat_line(*state, *chat, line->entry.line);
    } else if (const auto* ws = change.get_if<smu::ChatWorkspaceUpdated>()) {
        auto record = db_load_chat_record(db, ws->chat_id);
        // An update with the same or an older time is dropped: with 10:05 stored, one stamped
        // 10:05 or 10:04 ends here.
        if (!record || ws->updated_at <= record->workspace_updated_at) co_return;
        record->workspace_entries = ws->entries;
        record->workspace_updated_at = ws->updated_at;
        // The edited record is not saved beforehand. apply_replicated_chat loads the stored one
        // again and compares times, so saving it first would make the update look old and leave
        // its files unwritten.
        co_await store_record(state, std::move(*record));
        if (auto chat = db_load_chat(db, ws->chat_id))
            push_chat_change(*state, wire::ServerMessage(sm::ChatUpdated{std::move(*chat)}));
    } else if (const auto* rm = change.get_if<smu::ChatRemoved>()) {
        // Uses the same removal function as a snapshot, with a list of one. Clients are told only
        // if something was really deleted.
        auto remove = [db = state->database, removed = std::vector{std::pair{rm->chat_id, rm->removed_at}}] {
            return db_remove_replicated_chats(*db, removed);
        };
        const bool deleted = co_await run_blocking(std::move(remove));
        if (deleted) push_chat_change(*state, wire::ServerMessage(sm::ChatDeleted{rm->chat_id}));
    }
}

namespace {

// A peer's chat changes leave its link's lane for the chats' own queue.
asio::awaitable<void> queue_change(std::shared_ptr<ChatNeeds> state, wire::StateMutation change) {
    auto& queue = *state->apply_queue;
    // An awaitable does not start when it is created, so none of the change is applied until the
    // queue runs it.
    auto applying = apply_replicated_change(state, std::move(change));
    co_await queue.push(std::move(applying));
}

}  // namespace

void register_chat_replication(ReplicatedRecords& records, NeedsOf<ChatNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::ChatUpserted, Kind::ChatLineAppended, Kind::ChatWorkspaceUpdated, Kind::ChatRemoved},
                      [needs](wire::StateMutation change) {
                          // needs() is called again for each change, and the shared pointer keeps
                          // that result alive while the change waits in the queue.
                          return queue_change(std::make_shared<ChatNeeds>(needs()), std::move(change));
                      });
    records.on_seed("failed to load durable chats from database",
                    [](db::Database& db, wire::ReplicatedState& seed) { seed.chats = db_load_chat_records(db); });
    records.on_seed("failed to load deleted chat tombstones", [](db::Database& db, wire::ReplicatedState& seed) {
        seed.removed_chats = db_load_deleted_chat_tombstones(db);
    });
    records.on_snapshot([needs](SnapshotMerge merge) -> asio::awaitable<SnapshotNoted> {
        auto state = std::make_shared<ChatNeeds>(needs());
        std::vector<wire::ChatRecord> chats;
        chats.reserve(merge.merged->chats.size());
        // Copied, not moved, so that the merged state reached through the pointer stays whole.
        for (const auto& [_, chat] : merge.merged->chats) chats.push_back(chat);
        std::vector<std::pair<Uuid, SystemTime>> removed(merge.merged->removed_chats.begin(),
                                                         merge.merged->removed_chats.end());
        // The queue is taken from state before state is moved into the coroutine below; afterwards
        // the pointer is empty.
        auto& queue = *state->apply_queue;
        auto applying = apply_replicated_snapshot(std::move(state), std::move(chats), std::move(removed));
        co_await queue.push(std::move(applying));
        co_return SnapshotNoted{};
    });
}

}  // namespace velk::chats
