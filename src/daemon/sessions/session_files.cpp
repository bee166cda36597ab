/*
 * Saves a file a client sends for a session and answers with its path or an error.
 * save_session_file checks the size, looks up the account the session runs as and hands the disk
 * work to a blocking job. The job writes into the daemon's data folder, or into a private folder
 * in the account's home when there is one to act as. Both ways meet in the
 * write_session_attachment that takes a folder handle: it reserves room, creates the file under a
 * free name and gives the reservation back. The shared AttachmentRoom is what keeps simultaneous
 * uploads within the session's limits.
 */
#include "daemon/sessions/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "daemon/config/config_paths.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "platform/account_rights.hpp"
#include "platform/user_access.hpp"
#include "util/error.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = wire::server_message;
namespace cm = wire::client_message;

namespace {

constexpr const char* kAccountFolder = "velk-attachments";

}  // namespace

// What each session folder holds and is about to hold. The folder is measured and the new file
// counted in under one lock, so uploads at once cannot each find room for themselves alone; the
// writes themselves run outside it.
class AttachmentRoom {
public:
    struct Held {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
    };

    // Counts what is on disk plus what other uploads have reserved, and throws AttachmentRefused
    // before adding anything. Each successful call must be matched by one release with the same
    // `dir` and `bytes`.
    void reserve(const platform::BeneathDir& folder, const fs::path& dir, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        Held held = measure(folder);
        auto& pending = pending_[dir.string()];
        held.files += pending.files;
        held.bytes += pending.bytes;
        // The new file needs a place of its own, so a count already at the limit is refused; for
        // bytes, a total exactly at the limit is still accepted.
        if (held.files >= kMaxSessionAttachments)
            throw AttachmentRefused("attachment refused: session already holds " + std::to_string(held.files) +
                                    " files (at most " + std::to_string(kMaxSessionAttachments) + ")");
        if (held.bytes + bytes > kMaxSessionAttachmentBytes)
            throw AttachmentRefused("attachment refused: session attachments would take " +
                                    std::to_string(held.bytes + bytes) + " bytes (at most " +
                                    std::to_string(kMaxSessionAttachmentBytes) + ")");
        ++pending.files;
        pending.bytes += bytes;
    }

    void release(const fs::path& dir, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(dir.string());
        if (it == pending_.end()) return;
        --it->second.files;
        it->second.bytes -= bytes;
        if (it->second.files == 0) pending_.erase(it);
    }

private:
    // Through the folder's handle: an entry is counted as itself, a link never followed.
    static Held measure(const platform::BeneathDir& folder) {
        Held held;
        std::vector<std::string> names;
        try {
            names = platform::entry_names(folder.fd());
        } catch (const platform::BeneathError&) {
            return held;
        }
        for (const auto& name : names) {
            // Every entry takes up a place, folders and links included, but only regular files add
            // to the bytes.
            ++held.files;
            struct stat st {};
            if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                held.bytes += static_cast<std::uint64_t>(st.st_size);
        }
        return held;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Held> pending_;
};

std::shared_ptr<AttachmentRoom> make_attachment_room() { return std::make_shared<AttachmentRoom>(); }

std::string sanitize_attachment_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Made unsigned because isalnum is undefined for negative values, which a plain char can
        // hold for bytes from 0x80 up.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            // One '_' per character: skip the continuation bytes.
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
            // With one '_' for each character outside the allowed set, "Résumé (1).pdf" becomes
            // "R_sum___1_.pdf".
            out += '_';
        } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
    }
    auto trim = [&](char ch) {
        auto b = out.find_first_not_of(ch);
        // A name made up only of `ch` has no first other character, and substr would throw on
        // npos.
        if (b == std::string::npos) {
            out.clear();
            return;
        }
        out = out.substr(b, out.find_last_not_of(ch) - b + 1);
    };
    trim('.');
    trim('_');
    // "..." is emptied by the first trim and "__.." by the two together; both end up as
    // "attachment".
    return out.empty() ? "attachment" : out;
}

fs::path write_session_attachment(AttachmentRoom& room, const fs::path& dir, const std::string& safe_name,
                                  const std::vector<std::uint8_t>& data) {
    fs::create_directories(dir);
    const auto folder = platform::BeneathDir::open(dir.string());
    auto written = write_session_attachment(room, folder, dir, safe_name, data, 0644);
    std::error_code ec;
    // The canonical path is for the answer only: if it cannot be resolved the file is still
    // written, so the plain path is returned.
    auto canonical = fs::canonical(written, ec);
    return ec ? written : canonical;
}

// All file work goes through the `folder` handle. `shown` is that folder's path as text, used to
// key the reservation and to build the returned path.
fs::path write_session_attachment(AttachmentRoom& room, const platform::BeneathDir& folder, const fs::path& shown,
                                  const std::string& safe_name, const std::vector<std::uint8_t>& data, mode_t mode) {
    room.reserve(folder, shown, data.size());
    // Declared after reserve, so a refused upload releases nothing. It runs on every way out, and
    // only once the file is on disk or has failed; released earlier, the file would for a moment
    // be counted neither as pending nor as present.
    struct Release {
        AttachmentRoom& room;
        const fs::path& dir;
        std::uint64_t bytes;
        ~Release() { room.release(dir, bytes); }
    } release{room, shown, data.size()};
    std::string stem = safe_name, ext;
    // Splits at the last dot so the number goes before the extension: when "report.tar.gz" is
    // taken, "report.tar-2.gz" is tried next. A dot in first place starts a name, not an
    // extension.
    if (auto dot = safe_name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = safe_name.substr(0, dot);
        ext = safe_name.substr(dot);
    }
    const std::string_view contents(reinterpret_cast<const char*>(data.data()), data.size());
    // Created exclusively: an entry of that name, a link included, makes the next name be tried.
    auto try_name = [&](const std::string& name) -> std::optional<fs::path> {
        if (!folder.create_file({name}, contents, mode)) return std::nullopt;
        return shown / name;
    };
    std::optional<fs::path> written = try_name(safe_name);
    // Numbers run from 2 to 9999; after that a fresh UUID is put in front of the name until one is
    // free.
    for (int n = 2; !written && n <= 9999; ++n) written = try_name(stem + "-" + std::to_string(n) + ext);
    while (!written) written = try_name(Uuid::new_v4().to_string() + "-" + safe_name);
    return *written;
}

namespace {

// The folder of a session run as `account`, in its home: the account's own, readable by it
// alone. Nothing the account put on the way (a link in place of a folder) is followed.
std::pair<platform::BeneathDir, fs::path> account_folder(const platform::UserIdentity& account, const Uuid& id) {
    if (!account.home) throw Error("run-as user '" + account.name + "' has no home directory to hold the file");
    // Checked first so that the error can name the folder that stops the account; a file it cannot
    // reach would be of no use to its program.
    if (auto blocked = platform::first_unreachable(account, *account.home, platform::kMaySearch))
        throw Error("run-as user '" + account.name + "' cannot reach " + blocked->string() + " to read the file");
    const fs::path shown = *account.home / kAccountFolder / id.to_string();
    try {
        auto home = platform::BeneathDir::open_along_own_links(*account.home);
        // Must come before the subdir calls that create folders: what they make then belongs to
        // the account and passes the owner check below.
        home.give_created_to({account.uid, account.gid});
        auto base = home.subdir({kAccountFolder}, true);
        auto folder = base.subdir({id.to_string()}, true);
        for (const auto* dir : {&base, &folder}) {
            struct stat st {};
            // Owner and mode are read from the open handles, so they describe the very folders the
            // file will go into, even if a path is swapped meanwhile.
            if (::fstat(dir->fd(), &st) != 0) throw platform::BeneathError(errno, platform::beneath_error_text(errno));
            if (st.st_uid != account.uid)
                throw platform::BeneathError(EPERM, "a folder on the way is not the account's");
            // Reached only for a folder the account owns. An existing folder with a wider mode,
            // say 0755, is narrowed to 0700; one already right is left alone.
            if ((st.st_mode & 07777) != 0700 && ::fchmod(dir->fd(), 0700) != 0)
                throw platform::BeneathError(errno, platform::beneath_error_text(errno));
        }
        return {std::move(folder), shown};
    } catch (const platform::BeneathError& e) {
        throw Error("cannot make " + shown.string() + ": " + e.message());
    }
}

}  // namespace

std::optional<wire::Answer<wire::ClientMessageKind::SaveSessionFile>> oversized_session_file(
    const Uuid& id, const std::string& request_id, std::size_t size) {
    // A file of exactly the limit passes; none means there is no objection.
    if (size <= kMaxAttachmentBytes) return std::nullopt;
    return sm::SessionFileError{id, request_id, "attachment exceeds 10 MB limit (" + std::to_string(size) + " bytes)"};
}

// Failures are returned as SessionFileError answers carrying the request id, with a prefix that
// tells the stage that failed.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SaveSessionFile>> save_session_file(
    SessionNeeds state, Uuid id, std::string request_id, std::string filename, std::vector<std::uint8_t> data) {
    auto fail = [&](std::string message) { return sm::SessionFileError{id, request_id, std::move(message)}; };
    if (auto refused = oversized_session_file(id, request_id, data.size())) co_return std::move(*refused);
    std::optional<std::string> run_as;
    try {
        run_as = state.session_manager->lookups().get_session(id)->info().run_as_user;
    } catch (const std::exception& e) {
        co_return fail(std::string("session not found: ") + e.what());
    }
    fs::path dir;
    std::optional<platform::UserIdentity> account;
    try {
        // The program of a session run as another account cannot enter the daemon's data folder.
        account = platform::account_to_act_as(run_as);
        // With an account, `dir` stays empty and the job gets its folder from account_folder
        // instead.
        if (!account) dir = ensure_data_dir() / "attachments" / id.to_string();
    } catch (const Error& e) {
        co_return fail("failed to resolve attachments dir: " + e.message());
    } catch (const std::exception& e) {
        co_return fail(std::string("failed to resolve attachments dir: ") + e.what());
    }
    // The bytes are not copied: the message they are in outlives the awaited job.
    struct Written {
        fs::path path;
        std::string error;
        // Set when a limit was hit: that message already begins with "attachment refused" and goes
        // out without the "failed to write" prefix.
        bool refused = false;
    };
    // The room is captured as a shared pointer and the name is sanitized here, before the job
    // starts.
    auto job = [room = state.attachment_room, dir, account, id, name = sanitize_attachment_name(filename),
                &data]() -> Written {
        try {
            if (account) {
                auto [folder, shown] = account_folder(*account, id);
                return {write_session_attachment(*room, folder, shown, name, data, 0600), {}};
            }
            return {write_session_attachment(*room, dir, name, data), {}};
        } catch (const AttachmentRefused& e) {
            // Caught ahead of the general handler, which would otherwise report a full session as
            // a failed write.
            return {{}, e.what(), true};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    Written result;
    try {
        result = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string("attachment write task failed: ") + e.what());
    }
    if (result.refused) co_return fail(std::move(result.error));
    if (!result.error.empty()) co_return fail("failed to write attachment: " + result.error);
    std::error_code ec;
    // Read for the log alone; if the size cannot be had, 0 is logged and the save still succeeds.
    auto bytes = fs::file_size(result.path, ec);
    log::info(log_target::server_session_handlers, "save_session_file: wrote attachment",
              {{"session_id", id.to_string()}, {"path", result.path}, {"bytes", ec ? 0 : bytes}});
    co_return sm::SessionFileSaved{id, request_id, result.path.string()};
}

}  // namespace velk::sessions
