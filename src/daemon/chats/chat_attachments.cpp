/*
 * Checks and stores a chat's attached paths, and serves their status, listing and text, from local
 * disk or from the node that holds them. is_remote_attachment decides the route: local paths are
 * walked or read on the blocking pool with the reader's rights, while remote ones go through
 * rpc::forward and leave a copy on disk. fetch_remote_attachment fills that cache and records
 * success or failure in state.json, which compute_attachment_status later turns into an
 * availability. Listings use the cached tree, but a file read asks the holder first and uses the
 * copy only when the holder cannot be reached. The cache directory is the state these functions
 * share between calls.
 */
#include "daemon/chats/chat_attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/fetch_state.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/host/host_files.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/route_replies.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include "wire/json_text.hpp"
#include "wire/messages.hpp"

namespace velk::chats {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

// A refreshing status call skips the fetch while the last success is younger than this and no
// error has been recorded since.
constexpr auto kRefreshInterval = std::chrono::seconds(60);

// Each attachment's directory sits inside its chat's, so removing the chat's directory drops every
// cached copy at once. An attachment directory holds state.json, tree.json for a folder, and
// mirrored texts under "files".
fs::path chat_context_dir(const Uuid& chat_id) { return ensure_data_dir() / "chat-context" / chat_id.to_string(); }
fs::path attachment_cache_dir(const Uuid& chat_id, const Uuid& attachment_id) {
    return chat_context_dir(chat_id) / attachment_id.to_string();
}

// Other nodes' file texts live under "files/", apart from the cache's own tree.json and state.json.
fs::path cached_file_path(const fs::path& cache_dir, const std::string& file_path) {
    // Rebuilds the path piece by piece, taking both slash styles as separators, so a path from any
    // platform maps to a relative one here. For example, "C:\docs\a.txt" becomes
    // files/C_/docs/a.txt.
    fs::path out = cache_dir / "files";
    std::string piece;
    auto flush = [&] {
        std::string p(trim_unicode_space(piece));
        piece.clear();
        // Dropping empty, "." and ".." pieces keeps the result below "files": a leading slash
        // cannot make it absolute and ".." cannot climb out.
        if (p.empty() || p == "." || p == "..") return;
        for (auto& c : p)
            if (c == ':') c = '_';
        out /= p;
    };
    for (char c : file_path) {
        if (c == '/' || c == '\\')
            flush();
        else
            piece += c;
    }
    // The last name has no separator after it, so it is still waiting in piece when the loop ends.
    flush();
    return out;
}

// Used for comparing paths only; the attachment keeps the spelling it was given.
std::string slashes(std::string s) {
    for (auto& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Two absent ids count as the same node, so attachments stored without a node match each other.
bool same_node(const std::optional<Uuid>& a, const std::optional<Uuid>& b) { return a == b; }

std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// A missing state.json reads as a default state, the same as an attachment that was never fetched.
FetchState read_state(const fs::path& dir) {
    auto text = read_text_file(dir / "state.json");
    return text ? decode_fetch_state(*text) : FetchState{};
}

// Best effort: neither a failed directory creation nor a failed write is reported to the caller,
// unlike write_cached_tree, which throws.
void write_state(const fs::path& dir, const FetchState& s) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    write_text_file(dir / "state.json", encode_fetch_state(s));
}

struct CachedTree {
    SystemTime cached_at{};
    bool truncated = false;
    std::vector<wire::FsTreeFile> files;
};

// A tree that is missing, malformed or lacks a field counts as not cached, so callers see nullopt
// rather than a parse error.
std::optional<CachedTree> read_cached_tree(const fs::path& dir) {
    auto text = read_text_file(dir / "tree.json");
    if (!text) return std::nullopt;
    try {
        auto v = json::parse(*text);
        const auto* at = v.find("cached_at");
        const auto* tr = v.find("truncated");
        const auto* files = v.find("files");
        if (!at || !tr || !files || at->kind() != json::Kind::String || tr->kind() != json::Kind::Bool)
            return std::nullopt;
        CachedTree t;
        t.cached_at = parse_rfc3339(at->as_string());
        t.truncated = tr->as_bool();
        wire::read(*files, t.files);
        return t;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Throws when the tree cannot be stored, which lets fetch_remote_attachment record the fetch as
// failed instead of claiming a copy that is not there.
void write_cached_tree(const fs::path& dir, const CachedTree& t) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("failed to create " + dir.string());
    std::string files;
    wire::write(files, t.files);
    // The keys and value kinds must stay in step with read_cached_tree, which rejects the file
    // otherwise. The timestamp can be quoted without escaping because RFC 3339 text has no quotes
    // or backslashes.
    const std::string text = "{\"cached_at\":\"" + format_rfc3339(t.cached_at) +
                             "\",\"truncated\":" + (t.truncated ? "true" : "false") + ",\"files\":" + files + "}";
    if (!write_text_file(dir / "tree.json", text)) throw Error("failed to write " + (dir / "tree.json").string());
}

std::optional<SystemTime> file_mtime(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A folder's age is the time stored in its tree.json; a file's is the modification time of its
// mirrored text, which each rewrite moves forward. Nullopt means there is no usable copy.
std::optional<SystemTime> attachment_cached_at(const Uuid& chat_id, const wire::ChatAttachment& a) {
    try {
        auto dir = attachment_cache_dir(chat_id, a.id);
        if (a.kind == wire::ChatAttachmentKind::Dir) {
            auto tree = read_cached_tree(dir);
            if (!tree) return std::nullopt;
            return tree->cached_at;
        }
        return file_mtime(cached_file_path(dir, a.path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the node holding an attachment answers to a read of `path` for the chat: the text, or
// why not, and whether it answered at all. That node reads it with the rights the chat's agent
// has there: it knows the chat, and this node as the one asking.
struct HolderAnswer {
    std::optional<std::string> content;
    std::string failure;
    bool reached = true;
};

asio::awaitable<HolderAnswer> ask_holder(ChatNeeds state, Uuid chat_id, std::string path, Uuid node) {
    const wire::ClientMessage request(cm::ReadChatContextFile{chat_id, path, node});
    auto outcome = co_await rpc::forward(*state.cluster, node, request);
    HolderAnswer answer;
    if (outcome.failure != rpc::Forwarded::Failure::none) {
        // This flag separates a node that could not be asked from one that refused.
        // read_chat_context_file falls back to its copy only in the first case.
        answer.reached = false;
        answer.failure = outcome.cause;
        co_return answer;
    }
    for (auto& reply : outcome.replies) {
        if (auto* file = reply.get_if<sm::ChatContextFile>()) {
            answer.content = std::move(file->content);
            co_return answer;
        }
        if (const auto* err = reply.get_if<sm::Error>()) answer.failure = err->message;
    }
    // An answer with neither a file nor an error still counts as reached, so it ends in an error
    // and not in the cached copy.
    if (answer.failure.empty()) answer.failure = "unexpected reply reading attachment";
    co_return answer;
}

// The listing of a folder `node` holds for the chat, as that node walks it: with the rights the
// chat's agent has there, so that the copy kept here names nothing its agent may not see.
struct HolderListing {
    std::optional<CachedTree> tree;
    std::string failure;
    bool not_heard_yet = false;  // that node does not know the chat or the attachment (yet)
};

// Dereferences a.node_id, so the caller must have established that the attachment is remote;
// fetch_remote_attachment does so before it gets here.
asio::awaitable<HolderListing> ask_holder_listing_once(ChatNeeds state, Uuid chat_id, wire::ChatAttachment a) {
    const wire::ClientMessage request(cm::ListChatContext{chat_id});
    auto outcome = co_await rpc::forward(*state.cluster, *a.node_id, request);
    HolderListing answer;
    if (outcome.failure != rpc::Forwarded::Failure::none) {
        answer.failure = outcome.cause;
        co_return answer;
    }
    for (auto& reply : outcome.replies) {
        if (auto* listing = reply.get_if<sm::ChatContextListing>()) {
            for (auto& entry : listing->entries) {
                // The reply lists the holder's attachments for the whole chat; only the entry with
                // this id is wanted.
                if (entry.status.attachment.id != a.id) continue;
                // Stamped with this node's clock on arrival, so the age is not affected by a clock
                // difference with the holder.
                CachedTree tree{now_utc(), entry.truncated, {}};
                for (auto& f : entry.files) tree.files.push_back(wire::FsTreeFile{std::move(f.path), f.size});
                answer.tree = std::move(tree);
                co_return answer;
            }
            answer.failure = a.path + " is not part of this chat's attached context";
            answer.not_heard_yet = true;
            co_return answer;
        }
        if (const auto* err = reply.get_if<sm::Error>()) {
            answer.failure = err->message;
            // The retry hinges on this exact wording of the holder's error. If the text changes on
            // one side only, a folder attached moments ago fails at once instead of being asked
            // for again.
            answer.not_heard_yet = err->message == "chat " + chat_id.to_string() + " not found";
        }
    }
    if (answer.failure.empty()) answer.failure = "unexpected reply listing attachment";
    co_return answer;
}

// Records reach a peer within moments of a change: a folder attached just now is listed once
// its node has heard of it.
constexpr auto kRecordWait = std::chrono::seconds(5);
// With instant answers, 5 s of waiting at 250 ms per pause gives about 20 further attempts.
constexpr auto kRecheck = std::chrono::milliseconds(250);

// Repeats the question only while the holder has not heard of the chat or attachment; a listing, a
// refusal or a failed forward is returned at once. The deadline is checked after an answer, so
// there is at least one attempt, and a slow one can run past the five seconds.
asio::awaitable<HolderListing> ask_holder_listing(ChatNeeds state, Uuid chat_id, wire::ChatAttachment a) {
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    for (;;) {
        auto answer = co_await ask_holder_listing_once(state, chat_id, a);
        if (!answer.not_heard_yet || std::chrono::steady_clock::now() >= deadline) co_return answer;
        // An asynchronous wait suspends only this coroutine and leaves the executor's thread free
        // for other work.
        asio::steady_timer pause(co_await asio::this_coro::executor, kRecheck);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// Outside a cluster, or without a node id, an attachment is treated as local. A true result
// therefore guarantees that node_id is set, which the fetch and read paths rely on when they
// dereference it.
bool is_remote_attachment(const ChatNeeds& state, const wire::ChatAttachment& a) {
    if (!state.cluster->is_clustered() || !a.node_id) return false;
    return a.node_id != state.cluster->own_node_id();
}

bool path_in_attachment(const wire::ChatAttachment& a, const std::string& path) {
    const auto p = slashes(path);
    // Checks each name between slashes before any prefix comparison, since "/srv/docs/../x" does
    // start with "/srv/docs/". After the last name, end equals p.size(), so start moves past it
    // and the loop stops; an empty path gets one pass with an empty name.
    for (std::size_t start = 0; start <= p.size();) {
        const auto end = std::min(p.find('/', start), p.size());
        const std::string_view name = std::string_view(p).substr(start, end - start);
        if (name == "." || name == "..") return false;
        start = end + 1;
    }
    const auto root = slashes(a.path);
    if (p == root) return true;
    if (a.kind == wire::ChatAttachmentKind::File) return false;
    // The closing slash keeps "/srv/app" from holding "/srv/apple/x". A root that already ends in
    // one, such as "/", is left as it is, because "//" would match nothing below it.
    const auto prefix = root.ends_with("/") ? root : root + "/";
    return p.starts_with(prefix);
}

// Returns only the newly accepted attachments, not the merged list. An exception on any item
// discards the whole batch, as nothing is stored here.
std::vector<wire::ChatAttachment> validate_chat_attachments(ChatNeeds& state,
                                                            const std::vector<wire::ChatAttachment>& current,
                                                            const std::vector<wire::ChatAttachmentInput>& items) {
    const auto config = state.config->get();
    const std::string label = config->display_name.value_or("this node");
    const auto now = now_utc();
    std::vector<wire::ChatAttachment> accepted;
    for (const auto& item : items) {
        std::string path(trim_unicode_space(item.path));
        // Windows takes paths with this prefix literally and accepts only backslashes as
        // separators in them, so forward slashes are converted before the path is compared or
        // kept.
        if (path.starts_with("\\\\?\\"))
            for (auto& c : path)
                if (c == '/') c = '\\';
        if (path.empty()) throw Error("attachment path is required");
        // Duplicates are matched on node and exact trimmed text, against both the chat's list and
        // this batch. The same path on another node is a separate attachment, and so is "/srv/a/"
        // beside "/srv/a".
        auto dup = [&](const wire::ChatAttachment& a) { return same_node(a.node_id, item.node_id) && a.path == path; };
        if (std::any_of(current.begin(), current.end(), dup) || std::any_of(accepted.begin(), accepted.end(), dup))
            continue;
        // Checked after the duplicate test, so resending known paths to a full chat is accepted.
        // With 63 attached and two new items, the first passes (63 + 0) and the second throws (63
        // + 1). The message spells out the limit and must change with kMaxChatAttachments.
        if (current.size() + accepted.size() >= kMaxChatAttachments)
            throw Error("a chat can hold at most 64 attachments");
        wire::ChatAttachment a;
        a.id = Uuid::new_v4();
        a.node_id = item.node_id;
        // An absent or blank label falls back to this node's display name, or to "this node" if
        // none is configured.
        a.node_label = item.node_label && !trim_unicode_space(*item.node_label).empty() ? *item.node_label : label;
        a.path = path;
        a.kind = item.kind;
        a.added_at = now;
        accepted.push_back(std::move(a));
    }
    return accepted;
}

// Fetches one after another and catches per item, so one unreachable path does not keep the rest
// from being fetched. The arguments are taken by value because they must outlive the coroutine's
// suspensions.
asio::awaitable<void> fetch_new_attachments(ChatNeeds state, Uuid chat_id, std::vector<wire::ChatAttachment> added) {
    for (const auto& a : added) {
        try {
            co_await fetch_remote_attachment(state, chat_id, a);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "attached a path that could not be read yet",
                      {{"chat_id", chat_id.to_string()}, {"path", a.path}, {"error", outer_message(e)}});
        }
    }
}

// Collects any failure as text first, so that state.json is updated on both outcomes before the
// error is thrown. A holder that fails to answer does not remove an earlier copy; it stays
// readable beside the recorded error.
asio::awaitable<void> fetch_remote_attachment(ChatNeeds state, Uuid chat_id, wire::ChatAttachment a) {
    if (!is_remote_attachment(state, a)) co_return;
    const auto dir = attachment_cache_dir(chat_id, a.id);
    std::string failure;
    if (a.kind == wire::ChatAttachmentKind::Dir) {
        auto answer = co_await ask_holder_listing(state, chat_id, a);
        // A failed write must not leave the function here, or the failure would be missing from
        // state.json.
        try {
            if (answer.tree)
                write_cached_tree(dir, *answer.tree);
            else
                failure = answer.failure;
        } catch (const std::exception& e) {
            failure = outer_message(e);
        }
    } else {
        // Read as any read of the chat's is, so that the copy kept here holds only what its agent may read.
        auto answer = co_await ask_holder(state, chat_id, a.path, *a.node_id);
        // Tests whether there is an answer, not its length: an empty file is a successful fetch.
        if (answer.content) {
            auto target = cached_file_path(dir, a.path);
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec)
                failure = "failed to create " + target.parent_path().string();
            else if (!write_text_file(target, *answer.content))
                failure = "failed to write " + target.string();
        } else {
            failure = answer.failure;
        }
    }
    // Read after the awaits, so a success recorded by another fetch in the meantime is not lost
    // when last_ok_at is carried over below.
    auto previous = read_state(dir);
    if (failure.empty()) {
        write_state(dir, FetchState{now_utc(), std::nullopt});
        co_return;
    }
    write_state(dir, FetchState{previous.last_ok_at, failure});
    throw Error(failure);
}

// Errors are swallowed, both from resolving the directory and from deleting it, so a leftover
// cache cannot make the caller's operation fail.
void remove_chat_context_cache(ChatNeeds&, const Uuid& chat_id) {
    try {
        std::error_code ec;
        fs::remove_all(chat_context_dir(chat_id), ec);
    } catch (const std::exception&) {
    }
}

void remove_attachment_cache(const Uuid& chat_id, const Uuid& attachment_id) {
    try {
        std::error_code ec;
        fs::remove_all(attachment_cache_dir(chat_id, attachment_id), ec);
    } catch (const std::exception&) {
    }
}

// A missing or unreadable tree gives an empty, untruncated list, which looks the same as an empty
// folder. Callers that need the difference check attachment_cached_at.
std::pair<std::vector<wire::FsTreeFile>, bool> cached_tree_files(const Uuid& chat_id, const wire::ChatAttachment& a) {
    try {
        if (auto tree = read_cached_tree(attachment_cache_dir(chat_id, a.id)))
            return {std::move(tree->files), tree->truncated};
    } catch (const std::exception&) {
    }
    return {{}, false};
}

// Remote status is derived from the cache alone; the network is used only when refresh is set and
// the last fetch is old or failed.
asio::awaitable<wire::ChatAttachmentStatus> compute_attachment_status(ChatNeeds state, Uuid chat_id,
                                                                      wire::ChatAttachment a, bool refresh) {
    wire::ChatAttachmentStatus s;
    s.attachment = a;
    if (!is_remote_attachment(state, a)) {
        std::error_code ec;
        if (fs::exists(a.path, ec)) {
            s.availability = wire::AttachmentAvailability::Local;
            s.file_count = 1;
        } else {
            s.availability = wire::AttachmentAvailability::Unavailable;
            s.message = "path no longer exists on this node";
        }
        co_return s;
    }
    std::optional<fs::path> dir;
    try {
        dir = attachment_cache_dir(chat_id, a.id);
    } catch (const std::exception&) {
    }
    if (refresh && dir) {
        auto st = read_state(*dir);
        // A success 20 seconds ago skips the fetch, but if an error has been recorded since, the
        // node is asked again at once.
        const bool recent = !st.last_error && st.last_ok_at && now_utc() - *st.last_ok_at < kRefreshInterval;
        if (!recent) {
            try {
                // The exception can be dropped because the fetch has already put its reason in
                // state.json, which is read back as the message below.
                co_await fetch_remote_attachment(state, chat_id, a);
            } catch (const std::exception&) {
            }
        }
    }
    // Taken after the optional fetch so that a copy just written is counted.
    s.cached_at = attachment_cached_at(chat_id, a);
    if (a.kind == wire::ChatAttachmentKind::Dir) {
        s.file_count = static_cast<std::uint32_t>(cached_tree_files(chat_id, a).first.size());
    } else {
        s.file_count = s.cached_at ? 1 : 0;
    }
    if (dir) s.message = read_state(*dir).last_error;
    // No copy means Unavailable, a copy with a recorded error means Cached, and a copy without one
    // means Fresh. Fresh reflects the last fetch, not its age: without refresh it can describe an
    // old copy.
    if (!s.cached_at)
        s.availability = wire::AttachmentAvailability::Unavailable;
    else
        s.availability = s.message ? wire::AttachmentAvailability::Cached : wire::AttachmentAvailability::Fresh;
    co_return s;
}

// Attachments are handled in turn, so the result keeps the chat's order and a slow node delays
// those after it.
asio::awaitable<std::vector<wire::ChatAttachmentStatus>> get_chat_attachment_statuses(ChatNeeds state,
                                                                                      wire::ChatInfo chat,
                                                                                      bool refresh) {
    std::vector<wire::ChatAttachmentStatus> out;
    for (const auto& a : chat.attachments)
        out.push_back(co_await compute_attachment_status(state, chat.id, a, refresh));
    co_return out;
}

asio::awaitable<std::vector<wire::ChatContextEntry>> list_chat_context(ChatNeeds state, wire::ChatInfo chat,
                                                                       std::optional<platform::UserIdentity> reader) {
    std::vector<wire::ChatContextEntry> out;
    for (const auto& a : chat.attachments) {
        wire::ChatContextEntry entry;
        // Passing false keeps listing off the network, except for a remote folder that has no
        // cached tree yet.
        entry.status = co_await compute_attachment_status(state, chat.id, a, false);
        const bool remote = is_remote_attachment(state, a);
        if (a.kind == wire::ChatAttachmentKind::File) {
            auto size = platform::with_rights_of(reader, [&] {
                std::error_code ec;
                auto bytes = fs::file_size(a.path, ec);
                // A size that cannot be read is listed as 0 rather than failing the whole listing.
                return ec ? 0 : bytes;
            });
            entry.files.push_back(wire::ChatContextFileEntry{a.path, size, entry.status.cached_at.has_value()});
        } else if (remote) {
            // Attached before the holder knew of it: listed as soon as it does.
            if (!entry.status.cached_at) {
                try {
                    co_await fetch_remote_attachment(state, chat.id, a);
                } catch (const std::exception&) {
                }
                // The first status was computed before the fetch, so it is computed again to show
                // the new tree or the new error.
                entry.status = co_await compute_attachment_status(state, chat.id, a, false);
            }
            auto [files, truncated] = cached_tree_files(chat.id, a);
            std::optional<fs::path> dir;
            try {
                dir = attachment_cache_dir(chat.id, a.id);
            } catch (const std::exception&) {
            }
            for (auto& f : files) {
                std::error_code ec;
                // Fetching a folder stores only its tree; a file in it counts as cached once
                // read_chat_context_file has mirrored its text.
                const bool cached = dir && fs::is_regular_file(cached_file_path(*dir, f.path), ec);
                entry.files.push_back(wire::ChatContextFileEntry{f.path, f.size, cached});
            }
            entry.truncated = truncated;
        } else {
            auto path = a.path;
            // The walk runs off the executor's thread because a large folder can take long, and
            // the reader's rights are applied inside the job, around the walk itself.
            auto job = [path, reader] {
                return platform::with_rights_of(reader, [&] { return host::fs_tree("", path); });
            };
            auto reply = co_await run_blocking(std::move(job));
            // Any other reply, such as an error, leaves the entry with its status and no files,
            // and the remaining attachments are still listed.
            if (const auto* tree = reply.get_if<sm::FsTreeResult>()) {
                for (const auto& f : tree->files)
                    entry.files.push_back(wire::ChatContextFileEntry{f.path, f.size, false});
                entry.truncated = tree->truncated;
            }
        }
        out.push_back(std::move(entry));
    }
    co_return out;
}

asio::awaitable<std::vector<wire::ChatContextEntry>> list_own_chat_context(
    ChatNeeds state, wire::ChatInfo chat, std::optional<platform::UserIdentity> reader) {
    const auto own = state.cluster->own_node_id();
    // Leaves only attachments that are local here, so answering another member does not send
    // requests on to further nodes. Without an own node id, nothing matches and the list is empty.
    std::erase_if(chat.attachments, [&](const wire::ChatAttachment& a) { return !own || a.node_id != own; });
    co_return co_await list_chat_context(state, std::move(chat), std::move(reader));
}

std::string read_contained_file(const std::string& root_text, bool root_is_file, const std::string& path) {
    const fs::path requested(path);
    // Must come before normalisation, which would fold "/srv/docs/../x" into "/srv/x" and hide the
    // "..".
    for (const auto& part : requested)
        if (part == "." || part == "..") throw Error("failed to read " + path + ": path has . or .. components");
    // Normalising keeps a trailing slash, so "/srv/docs/" and "/srv/docs" would compare as
    // different without this. The size check keeps "/" from becoming empty.
    auto normal = [](const fs::path& p) {
        auto text = p.lexically_normal().native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return fs::path(text);
    };
    const auto root = normal(root_text);
    const auto target = normal(requested);
    try {
        std::optional<std::string> data;
        if (root_is_file) {
            if (target != root) throw Error("failed to read " + path + ": outside the attached context");
            // The file as it was attached: its folder is reached as named, the file itself never through a link.
            auto folder = platform::BeneathDir::open(root.parent_path().string());
            data = folder.read_file({root.filename().string()}, kMaxContextFileBytes);
        } else {
            // Every name below the folder is taken as it is there: a link beneath it leads nowhere.
            const auto names = platform::components_below(root, target);
            if (!names) throw Error("failed to read " + path + ": outside the attached context");
            data = platform::BeneathDir::open(root.string()).read_file(*names, kMaxContextFileBytes);
        }
        // No data without an exception means the file does not exist, so the message uses the text
        // for ENOENT.
        if (!data) throw Error("failed to read " + path + ": " + platform::beneath_error_text(ENOENT));
        return std::move(*data);
    } catch (const platform::BeneathError& e) {
        // The size in this message is written out and must follow kMaxContextFileBytes, the limit
        // handed to read_file.
        if (e.code() == EFBIG) throw Error("failed to read " + path + ": larger than 1 MiB");
        if (e.code() == EINVAL || e.code() == EISDIR) throw Error("failed to read " + path + ": not a regular file");
        throw Error("failed to read " + path + ": " + e.message());
    }
}

namespace {

// The attachment `path` lies in, those of `node_id` first; only this node's for `only_own`.
const wire::ChatAttachment* attachment_holding(const ChatNeeds& state, const wire::ChatInfo& chat,
                                               const std::string& path, const std::optional<Uuid>& node_id,
                                               bool only_own) {
    // Returns a pointer into chat.attachments, valid only while that chat lives. When attachments
    // overlap, such as /srv and /srv/docs, the one earlier in the list wins.
    if (only_own) {
        const auto own = state.cluster->own_node_id();
        for (const auto& a : chat.attachments)
            if (own && a.node_id == own && path_in_attachment(a, path)) return &a;
        return nullptr;
    }
    // node_id is a preference, not a filter: if no attachment of that node holds the path, the
    // second loop accepts one from any node.
    for (const auto& a : chat.attachments)
        if (same_node(a.node_id, node_id) && path_in_attachment(a, path)) return &a;
    for (const auto& a : chat.attachments)
        if (path_in_attachment(a, path)) return &a;
    return nullptr;
}

asio::awaitable<std::string> read_here(wire::ChatAttachment a, std::string path,
                                       std::optional<platform::UserIdentity> reader) {
    auto root = a.path;
    const bool is_file = a.kind == wire::ChatAttachmentKind::File;
    auto job = [root, is_file, path, reader] {
        return platform::with_rights_of(reader, [&] { return read_contained_file(root, is_file, path); });
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace

// Local files are read directly. For a remote one the holder is asked every time, even if a copy
// exists, so its current rights and content decide.
asio::awaitable<ContextFile> read_chat_context_file(ChatNeeds state, wire::ChatInfo chat, std::string path,
                                                    std::optional<Uuid> node_id,
                                                    std::optional<platform::UserIdentity> reader) {
    const auto* chosen = attachment_holding(state, chat, path, node_id, false);
    if (!chosen) throw Error(path + " is not part of this chat's attached context");
    if (!is_remote_attachment(state, *chosen)) {
        ContextFile here;
        here.content = co_await read_here(*chosen, path, reader);
        co_return here;
    }
    const auto a = *chosen;
    // Built the same way as in fetch_remote_attachment, so for a file attachment both write the
    // same mirror and a successful read also renews its cached_at.
    const auto mirrored = cached_file_path(attachment_cache_dir(chat.id, a.id), path);
    auto answer = co_await ask_holder(state, chat.id, path, *a.node_id);
    if (answer.content) {
        // Larger text is still returned but not mirrored. A failure to store the copy is ignored,
        // since the caller already has its answer.
        if (answer.content->size() <= kMaxContextFileBytes) {
            std::error_code ec;
            fs::create_directories(mirrored.parent_path(), ec);
            if (!ec) write_text_file(mirrored, *answer.content);
        }
        co_return ContextFile{std::move(*answer.content), false, now_utc()};
    }
    // The copy kept here stands in while that node cannot be asked, not when it refuses.
    if (answer.reached) throw Error(answer.failure);
    auto cached = read_text_file(mirrored);
    if (!cached) throw Error(path + " is unavailable: " + answer.failure);
    // Marked stale, with the mirror's modification time telling the caller when the copy was
    // written.
    co_return ContextFile{std::move(*cached), true, file_mtime(mirrored)};
}

// Looks only among this node's own attachments, so a request from another member is answered from
// local disk and not forwarded again.
asio::awaitable<std::string> read_own_context_file(ChatNeeds state, wire::ChatInfo chat, std::string path,
                                                   std::optional<platform::UserIdentity> reader) {
    const auto* chosen = attachment_holding(state, chat, path, std::nullopt, true);
    if (!chosen) throw Error(path + " is not part of this chat's attached context");
    co_return co_await read_here(*chosen, path, reader);
}

}  // namespace velk::chats
