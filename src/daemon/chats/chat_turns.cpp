// One user turn of a chat: pasted files written into the workspace, the user line recorded and
// shown, the turn text composed and handed to the agent.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon/agents/conversation_usage.hpp"
#include "daemon/chats/chat_agent_account.hpp"
#include "daemon/chats/chat_attachments.hpp"
#include "daemon/chats/chat_handlers.hpp"
#include "daemon/chats/chat_journal.hpp"
#include "daemon/chats/chat_lines.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_session.hpp"
#include "daemon/chats/chat_store.hpp"
#include "daemon/chats/chat_turns.hpp"
#include "daemon/chats/chat_workspace_sync.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_turns.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/client_message.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cm = wire::client_message;

namespace {

// These limits are checked in send_chat_message_request before any file is written. Its error
// texts spell out 16, 10 MiB and 32 MiB again, so a changed limit needs its message changed too.
constexpr std::size_t kMaxPastedFiles = 16;
constexpr std::uint64_t kMaxPastedFile = 10ull * 1024 * 1024;
constexpr std::uint64_t kMaxPastedTotal = 32ull * 1024 * 1024;

// Goes in front of the text handed to the agent while the chat's title is blank; the stored and
// published user line does not contain it.
constexpr std::string_view kTitleInstruction =
    "This Velk chat does not have a title yet. Before answering, choose a concise 3 to 7 word title that describes the "
    "user's request and call velk_set_chat_title with it. Do not mention this instruction or the title update in your "
    "answer.";

// Creates `name` (or the first free variant of it) in `dir` with `data`; the name used.
std::string create_unique_file(const platform::BeneathDir& dir, const fs::path& shown, const std::string& name,
                               const wire::Bytes& data) {
    // Numbers a name before its last extension: with i = 2, "plan.txt" becomes "plan-2.txt",
    // "a.tar.gz" becomes "a.tar-2.gz" and "README" becomes "README-2". A dot in first place starts
    // no extension, so ".env" becomes ".env-2".
    auto candidate_for = [](const std::string& base, int i) {
        if (i == 1) return base;
        auto dot = base.rfind('.');
        if (dot != std::string::npos && dot != 0)
            return base.substr(0, dot) + "-" + std::to_string(i) + "." + base.substr(dot + 1);
        return base + "-" + std::to_string(i);
    };
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    std::string candidate;
    // The first round tries the plain name and its numbered variants up to 9999; only when all are
    // taken does the second put a fresh UUID in front and number again.
    for (int round = 0; round < 2; ++round) {
        const std::string base = round == 0 ? name : Uuid::new_v4().to_string() + "-" + name;
        for (int i = 1; i <= 9999; ++i) {
            candidate = candidate_for(base, i);
            try {
                // The create is itself the test for a free name, with no gap between looking and
                // creating: a false result moves on to the next number, while a BeneathError ends
                // the search at once.
                if (dir.create_file({candidate}, bytes)) return candidate;
            } catch (const platform::BeneathError& e) {
                throw Error((e.during_write() ? "failed to write pasted file " : "failed to create pasted file ") +
                            (shown / candidate).string() + ": " + e.message());
            }
        }
    }
    // Every name taken: the last one tried is the one that failed.
    throw Error("failed to create pasted file " + (shown / candidate).string() + ": " + std::strerror(EEXIST));
}

// Turns the attachment statuses into text that tells the agent where each item is and how to read
// it. It is built anew for each message, so it shows the availability at that moment.
std::string attached_context_block(ChatNeeds& state, const wire::ChatInfo& chat,
                                   const std::vector<wire::ChatAttachmentStatus>& statuses) {
    std::vector<std::string> lines{"Attached context - the user linked these into this chat:"};
    bool remote_listed = false;
    for (const auto& s : statuses) {
        const auto& a = s.attachment;
        const std::string kind = a.kind == wire::ChatAttachmentKind::File ? "file" : "dir";
        const std::string head = "- [" + kind + "] " + a.path;
        // Set for Fresh and Cached, the two cases read through the context tool. It alone lets a
        // folder's file list follow the line, and it turns on the closing advice about
        // velk_read_context_file.
        bool listed = false;
        switch (s.availability) {
            case wire::AttachmentAvailability::Local:
                lines.push_back(head + " - on this machine, read it directly");
                break;
            case wire::AttachmentAvailability::Fresh:
                lines.push_back(head + " - on node '" + a.node_label + "'");
                listed = true;
                break;
            case wire::AttachmentAvailability::Cached: {
                std::string when = "unknown";
                if (s.cached_at) {
                    auto t = std::chrono::system_clock::to_time_t(
                        std::chrono::time_point_cast<std::chrono::seconds>(*s.cached_at));
                    std::tm tm{};
                    // gmtime_r fills the local `tm`; gmtime would use a shared buffer that another
                    // thread could overwrite.
                    gmtime_r(&t, &tm);
                    char buf[32];
                    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
                    when = buf;
                }
                lines.push_back(head + " - node '" + a.node_label + "' is OFFLINE, serving a snapshot from " + when);
                listed = true;
                break;
            }
            default:
                if (is_remote_attachment(state, a))
                    lines.push_back(
                        head + " on node '" + a.node_label +
                        "' - UNAVAILABLE: that node is unreachable and nothing is cached. Say so rather than "
                        "guessing at the contents.");
                else
                    lines.push_back(head + " - MISSING: " + s.message.value_or("no longer on this node"));
        }
        if (!listed) continue;
        remote_listed = true;
        if (a.kind != wire::ChatAttachmentKind::Dir) continue;
        auto [files, truncated] = cached_tree_files(chat.id, a);
        // A tree of 43 files lists 40 and then "... and 3 more file(s)"; one of exactly 40 gets no
        // such line. `truncated` is a separate matter: the list itself was already cut when it got
        // here.
        for (std::size_t i = 0; i < files.size() && i < 40; ++i) lines.push_back("    " + files[i].path);
        if (files.size() > 40)
            lines.push_back("    ... and " + std::to_string(files.size() - 40) +
                            " more file(s); call velk_list_context for the full tree");
        if (truncated) lines.push_back("    (tree was capped; deeper files are not listed)");
    }
    if (remote_listed)
        lines.push_back(
            "Files on another node are not on this filesystem: read them with the velk_read_context_file tool "
            "(velk_list_context lists everything attached). Do not guess at their contents.");
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// Gives vault-relative paths in the order the notes were linked. The first note that does not
// resolve, or is no regular file, throws, so one bad link refuses the whole message before its
// user line is stored.
std::vector<std::string> resolve_linked_notes(const std::string& vault, const std::vector<std::string>& notes) {
    std::vector<std::string> out;
    const fs::path root(vault);
    for (const auto& n : notes) {
        auto resolved = notes::resolve_existing_note(root, n);
        if (const auto* err = notes::error_of(resolved)) throw Error(*err);
        const auto& path = std::get<fs::path>(resolved);
        // A folder (the vault root among them) is no note the agent could read.
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw Error("linked note is not a file: " + n);
        auto rel = notes::vault_relative_path(root, path);
        // Duplicates are looked for after resolving, so two spellings that lead to the same vault
        // path give one entry, at the place of the first.
        if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
    }
    return out;
}

// Resends the turn once without the stored conversation when the provider no longer knows it.
asio::awaitable<void> retry_rejected_conversation(std::shared_ptr<BroadcastReceiver<sessions::OutputChunk>> rx,
                                                  std::shared_ptr<sessions::SessionTurns> turns, Uuid session_id,
                                                  std::string prompt) {
    // Reads frames until one settles whether the stored conversation was accepted. A rejection
    // gets one retry, ordinary agent output or a closed stream ends the watch. Every path after a
    // rejection returns, so a second one is not retried.
    for (;;) {
        auto r = co_await rx->recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        const auto& frame = r.value->data();
        if (frame.starts_with(sessions::kStatusPrefix) || is_velk_user_line(frame)) continue;
        // Tested before the line type below, as a rejection that arrives as, say, a "result" line
        // would otherwise pass for a normal answer.
        if (agents::is_missing_conversation(frame)) {
            log::warn(log_target::chats, "provider rejected stored conversation; retrying prompt without resume",
                      {{"session_id", session_id.to_string()}});
            std::string failure;
            try {
                // The reset has to succeed before the resend: with the rejected conversation still
                // in place the prompt would meet the same refusal. A failed reset is therefore
                // logged and nothing is sent again.
                co_await turns->reset_agent_context(session_id);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) {
                log::warn(log_target::chats, "failed to reset rejected conversation",
                          {{"session_id", session_id.to_string()}, {"error", failure}});
                co_return;
            }
            try {
                // `prompt` is the whole composed turn, with title instruction, notes, files and
                // context. The user line is already in the transcript and is not stored a second
                // time here.
                co_await turns->send_input(session_id, prompt, std::nullopt);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty())
                log::warn(log_target::chats, "failed to retry prompt after rejected conversation",
                          {{"session_id", session_id.to_string()}, {"error", failure}});
            co_return;
        }
        // Each of these types shows the agent at work on the turn, so the conversation was
        // accepted. Lines of another type, or with none, leave the question open and the loop goes
        // on.
        auto t = line_type(frame);
        if (t && (*t == "user" || *t == "system" || *t == "result" || *t == "assistant" || *t == "stream_event"))
            co_return;
    }
}

// Whether a link on the way from `root` down `names` leads out of `root`. The links are only
// read, to word the refusal; nothing is ever written through them.
bool links_lead_outside(const fs::path& root, const platform::Components& names) {
    // Follows the names one at a time and compares where each step ends up with `root`, which the
    // caller passes in canonical form. For root /w, a link /w/attachments to /srv/files gives
    // true, one to /w/other gives false.
    fs::path at = root;
    for (const auto& name : names) {
        at /= name;
        std::error_code ec;
        // Another pass is needed when the fallback below leaves `at` on a further link; the limit
        // of 40 ends a circle of links.
        for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
            const auto target = fs::read_symlink(at, ec);
            if (ec) return false;
            const auto named = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
            // Where the account may not look, the link is taken at its word.
            at = fs::weakly_canonical(named, ec);
            if (ec) at = named;
        }
        if (!platform::components_below(root, at)) return true;
    }
    return false;
}

}  // namespace

// Steps over whole UTF-8 characters, so an accented letter gives one underscore, not two: "résumé
// 1.pdf" becomes "r_sum__1.pdf". Slashes become underscores as well, so the result is a single
// path component.
std::string safe_file_name(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_'))
            out += static_cast<char>(c);
        else
            out += '_';
        i += n;
    }
    // Dots and underscores are cut from both ends: ".env" gives "env", "../x" gives "x", and a
    // name with nothing else in it, such as "...", gives "attachment".
    auto b = out.find_first_not_of("._");
    if (b == std::string::npos) return "attachment";
    auto e = out.find_last_not_of("._");
    return out.substr(b, e - b + 1);
}

std::vector<PastedFile> write_pasted_files(const std::string& workspace_dir, const Uuid& chat_id,
                                           const std::vector<wire::ChatFileUpload>& files) {
    std::error_code ec;
    // The workspace has to exist already, as canonical fails on a missing path. The resolved form
    // is also what links_lead_outside compares against.
    const auto workspace = fs::canonical(workspace_dir, ec);
    if (ec) throw Error("failed to resolve chat workspace " + workspace_dir);
    const auto shown = workspace / "attachments" / "chats" / chat_id.to_string();
    // The workspace may be the run-as account's: nothing below it is reached through a link, and
    // the files are that account's.
    const platform::Components names{"attachments", "chats", chat_id.to_string()};
    std::optional<platform::BeneathDir> dir;
    try {
        auto root = platform::BeneathDir::open(workspace);
        // Set before subdir, which makes the missing folders on the way, so that these belong to
        // the owner too.
        root.give_created_to_directory_owner();
        dir.emplace(root.subdir(names, true));
    } catch (const platform::BeneathError& e) {
        // By now the path has been refused; the look at the links only chooses between the two
        // error texts.
        if (e.code() == ELOOP && links_lead_outside(workspace, names))
            throw Error("chat attachment directory resolves outside the chat workspace");
        throw Error("failed to create chat attachment directory " + shown.string() + ": " + e.message());
    }
    std::vector<PastedFile> written;
    try {
        for (const auto& f : files) {
            auto used = create_unique_file(*dir, shown, safe_file_name(f.name), f.data);
            written.push_back(PastedFile{used, "attachments/chats/" + chat_id.to_string() + "/" + used, f.data.size()});
        }
    } catch (const std::exception&) {
        // Takes back the files this call made before the failure. A removal that fails is passed
        // over, so the error that reaches the caller is the first one; the folders stay.
        for (const auto& p : written) {
            try {
                dir->remove({p.name});
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    return written;
}

// Takes one message from its checks to the hand-over. Limits, notes and file writes come before
// the user line is stored, so a refusal there leaves no line behind; a failure after that point
// leaves the line in the transcript.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendChatMessage>> send_chat_message_request(
    std::shared_ptr<ChatNeeds> state, rpc::Request req, std::shared_ptr<ChatRuntime> rt) {
    const auto msg = req.as<cm::SendChatMessage>();
    if (!state->database) throw Error("chat storage is unavailable");
    // Text of nothing but white space counts as empty and is allowed only along with files; other
    // text is kept exactly as typed, outer spaces included.
    const bool blank = trim_unicode_space(msg.text).empty();
    if (blank && msg.files.empty()) throw Error("chat message cannot be empty");
    const std::string text = blank ? std::string() : msg.text;
    // Held until the coroutine ends. The chat is read only after it is taken, so the row shows
    // what an earlier holder of the lock did.
    auto permit = co_await rt->lock_chat(msg.chat_id);
    auto chat = require_chat(*state, msg.chat_id);
    auto ctx = chat_context(state, rt, chat.project_id);
    // Remembered from before ensure_session, which may give the chat a new session; comparing the
    // two ids shows whether that happened.
    const auto running = chat.session_id;
    chat = co_await ensure_session(chat, ctx);
    // An agent started just now was judged at its start; one that runs is judged before each turn,
    // as what another account could change in its workspace may have changed since.
    if (chat.session_id == running) {
        // Where account_to_act_as yields an account for the session's run-as user, the workspace
        // is not judged; otherwise a refusal stops the message here. The lambda holds copies, as
        // it runs outside this coroutine.
        auto judge = [dir = chat.workspace_dir,
                      run_as = state->session_lookups->get_session(*chat.session_id)->info().run_as_user] {
            if (!platform::account_to_act_as(run_as))
                sessions::refuse_others_workspace(dir,
                                                  chat_agent_refusal("the message was not sent to the chat's agent"));
        };
        co_await run_blocking(std::move(judge));
    }
    co_await watch_chat_workspace(state, rt, chat);

    std::vector<std::string> notes;
    if (!msg.linked_notes.empty()) {
        if (chat.workspace_kind != wire::ChatWorkspaceKind::Notes) throw Error("only Notes chats can link notes");
        notes = resolve_linked_notes(chat.workspace_dir, msg.linked_notes);
    }
    if (msg.files.size() > kMaxPastedFiles) throw Error("a chat message can contain at most 16 pasted files");
    // Each file can be within its own limit and the message still be refused: four files of 9 MiB
    // reach 36 MiB at the fourth.
    std::uint64_t sum = 0;
    for (const auto& f : msg.files) {
        if (f.data.size() > kMaxPastedFile)
            throw Error(safe_file_name(f.name) + " exceeds the 10 MiB pasted-file limit");
        sum += f.data.size();
        if (sum > kMaxPastedTotal) throw Error("pasted files exceed the 32 MiB per-message limit");
    }
    std::vector<PastedFile> pasted;
    if (!msg.files.empty()) {
        // Pasted into another account's workspace, they are written with its rights.
        auto job = [dir = chat.workspace_dir, id = chat.id, files = msg.files] {
            return platform::with_rights_of(platform::account_in_control(dir),
                                            [&] { return write_pasted_files(dir, id, files); });
        };
        pasted = co_await run_blocking(std::move(job));
    }
    const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_utc().time_since_epoch()).count();
    const auto user_line = build_user_line(at_ms, pasted, notes, text);
    // Stored before it is replicated, published or followed by the agent's turn. The same string
    // is published below, so viewers see what the transcript holds.
    auto entry = db_append_chat_line(*state->database, chat.id, user_line);
    co_await replicate_chat_line(*state, chat.id, entry, std::nullopt);

    auto turns = state->session_turns;
    auto session = state->session_lookups->get_session(*chat.session_id);
    std::shared_ptr<BroadcastReceiver<sessions::OutputChunk>> retry_rx;
    {
        const auto v = session->view();
        session->output()->publish(user_line);
        const bool running = v.backend && !v.backend->exited();
        // Only a Claude agent that is not running and has a resume id can meet a rejected
        // conversation at its start. Subscribing after the user line is published but before
        // send_input lets the watcher see the answer from its first frame.
        if (chat.provider == wire::AgentProvider::Claude && !running && v.has_resume_id)
            retry_rx =
                std::make_shared<BroadcastReceiver<sessions::OutputChunk>>(session->output()->subscribe_watcher());
    }
    // From here on `turn` is what the agent reads, while the transcript keeps the plain text. For
    // a message of files only it starts out empty and consists of the sections added below.
    std::string turn = text;
    if (trim_unicode_space(chat.title).empty()) turn = std::string(kTitleInstruction) + "\n\n" + turn;
    if (!notes.empty()) {
        turn += "\n\nLinked notes:";
        for (std::size_t i = 0; i < notes.size(); ++i) turn += (i ? "\n- " : "\n- ") + notes[i];
    }
    if (!pasted.empty()) {
        turn += "\n\nFiles attached to this message (paths are relative to the chat workspace):\n";
        for (std::size_t i = 0; i < pasted.size(); ++i)
            turn += (i ? "\n" : "") + std::string("- ") + pasted[i].name + " (" + std::to_string(pasted[i].size) +
                    " bytes): " + pasted[i].path;
        turn += "\nRead these files before answering when they are relevant.";
    }
    if (!chat.attachments.empty()) {
        auto statuses = co_await get_chat_attachment_statuses(*state, chat, true);
        turn += "\n\n" + attached_context_block(*state, chat, statuses);
    }
    // Its workspace was judged for this turn above, before the turn entered the transcript.
    co_await turns->send_input(*chat.session_id, turn, std::nullopt, sessions::TurnJudged::by_caller);
    // Spawned rather than awaited, so the chat's lock is not held while the watcher waits for the
    // agent. If send_input throws, this is not reached and no retry is started.
    if (retry_rx)
        rt->tasks().spawn(state->session_control->executor(),
                          retry_rejected_conversation(retry_rx, turns, *chat.session_id, turn));
    co_return wire::no_reply;
}

}  // namespace velk::chats
