/*
 * Finds the vault directory for a notes section, opens it, and maps paths sent by clients to
 * places below it. A client path is first cleaned as text by client_relative, then resolved on
 * disk, and the outcome is compared with the root by path_within. That comparison is textual, so
 * callers need to pass the canonical root that open_notes_vault returns. Expected failures come
 * back as text inside Result.
 */
#include "daemon/notes/notes_vault.hpp"
#include "util/path_text.hpp"

#include <cctype>

#include "daemon/config/collection_steps.hpp"
#include "daemon/config/config_env.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/beneath_dir.hpp"
#include "platform/os_users.hpp"

namespace velk::notes {

namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// No user given, an unknown account and an account without a home all give nullopt, so
// notes_vault_dir falls through to its next choice.
std::optional<fs::path> user_home(const std::optional<std::string>& user) {
    if (!given(user)) return std::nullopt;
    auto account = find_os_user(platform::list_os_users(), *user);
    if (!account || !account->home_dir) return std::nullopt;
    return fs::path(*account->home_dir);
}

std::optional<fs::path> own_home() {
    if (auto h = process_env("HOME")) return fs::path(*h);
    return std::nullopt;
}

// The trimmed client path, or the refusal; an empty result designates the root. Only "/"
// separates: a backslash is part of a name, as the sync keeps it, so that a note named so is
// reached under the name it is listed by.
Result<fs::path> client_relative(const std::string& client_path) {
    // System calls end a path at the first NUL, so the name checked here would differ from the
    // name opened.
    if (has_nul(client_path)) return std::string(kPathWithNul);
    std::string_view s = client_path;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    fs::path rel;
    std::size_t start = 0;
    // Runs once even for an empty path, which gives an empty result. "/a//./b/" becomes "a/b".
    while (start <= s.size()) {
        auto end = s.find('/', start);
        if (end == std::string_view::npos) end = s.size();
        auto part = s.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside the vault.
        if (part == "..") return std::string("path escapes vault root");
        if (!part.empty() && part != ".") rel /= std::string(part);
        start = end + 1;
    }
    return rel;
}

}  // namespace

// Written as AGENTS.md by open_notes_vault where that name is free, so a change to this text does
// not reach vaults that already have the file.
const char* const kAgentsMd =
    "# Notes vault assistant\n"
    "\n"
    "You are the assistant for this Markdown notes vault. The working directory is the\n"
    "vault root; every file here is one of the user's notes. Help them read, organize,\n"
    "co-write, and process TODOs across these notes. Make minimal, targeted edits and\n"
    "keep the user's voice.\n"
    "\n"
    "## File context markers\n"
    "\n"
    "A message line of the form `File: <relative/path>` is an automatic context marker\n"
    "injected by the app, not a user instruction. Do not treat it as a request and do\n"
    "not echo or comment on it. Use it only to know which note the user is currently\n"
    "viewing, and read that file before acting on the message it accompanies.\n"
    "\n"
    "The app may also append a `Linked notes:` list of vault-relative paths. Read those\n"
    "files as context for the request. When asked to update one, edit the real vault\n"
    "file instead of reproducing its contents only in chat.\n"
    "\n"
    "## Co-editing\n"
    "\n"
    "The user edits notes in the app at the same time as you. Always re-read a note\n"
    "immediately before editing it; never rely on contents you read earlier in the\n"
    "conversation. Preserve the user's most recent wording and apply only the change\n"
    "they asked for. If the file changed since you last saw it, adopt their edits\n"
    "rather than reverting to the version you remembered.\n";

const char* const kClaudeMd =
    "# Notes vault\n"
    "\n"
    "See @AGENTS.md for how to assist with this notes vault.\n";

// Compares whole components, so "/vault2" is not within "/vault", though the strings share a
// prefix. The root counts as within itself. Links and ".." are not resolved, so both paths should
// be canonical.
bool path_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// Picks the directory without creating the vault. An absolute local_dir wins; a "~" or relative
// one is placed under the chosen user's home. Without local_dir it is ".velk/notes" in that home,
// or "notes" in the data directory when no user's home is known.
fs::path notes_vault_dir(const NotesSection& section) {
    auto home = user_home(section.user);
    if (given(section.local_dir)) {
        const std::string& dir = *section.local_dir;
        fs::path p(dir);
        if (p.is_absolute()) return p;
        if (dir.size() >= 2 && dir[0] == '~' && (dir[1] == '/' || dir[1] == '\\')) {
            // Drops the separator along with the "~", since joining a remainder that starts with
            // "/" would replace the home. "~/n" with home "/home/u" gives "/home/u/n".
            if (home) return *home / dir.substr(2);
            if (auto own = own_home()) return *own / dir.substr(2);
            return p;
        }
        // With no user's home the path stays relative, and so depends on the working directory of
        // the process.
        return home ? *home / p : p;
    }
    if (home) return *home / ".velk" / "notes";
    try {
        return ensure_data_dir() / "notes";
    } catch (const std::exception&) {
        return fs::path("notes");
    }
}

Result<fs::path> open_notes_vault(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "failed to create notes vault " + dir.string() + ": " + ec.message();
    fs::path root = fs::canonical(dir, ec);
    if (ec) return "notes vault unavailable: " + ec.message();
    // Created only where no entry has the name: a link another account left there, dangling or
    // not, is that account's entry and is never followed.
    std::optional<platform::BeneathDir> vault;
    for (auto [name, content] : {std::pair{"AGENTS.md", kAgentsMd}, std::pair{"CLAUDE.md", kClaudeMd}}) {
        try {
            // Opened inside the try, so a failure to open is logged like a failed write and the
            // vault is still returned. The second file then tries the opening again.
            if (!vault) {
                vault.emplace(platform::BeneathDir::open(root));
                vault->give_created_to_directory_owner();
            }
            vault->create_file({name}, content);
        } catch (const std::exception& e) {
            log::warn(log_target::notes, "failed to seed notes instruction file",
                      {{"file", root / name}, {"error", e}});
        }
    }
    return root;
}

Result<platform::PinnedEntry> pin_in_vault(const fs::path& root, const fs::path& target) {
    try {
        return platform::pin_below(root, target);
    } catch (const platform::BeneathError& e) {
        // Both codes mean that the walk met a link or a crossing it must not take, so the client
        // gets the same refusal as for "..".
        if (e.code() == ELOOP || e.code() == EXDEV) return std::string("path escapes vault root");
        return "parent directory unavailable: " + e.message();
    }
}

// Gives the name clients know a note by, with "/" as separator. A path outside the root comes back
// whole, and the root itself as an empty string.
std::string vault_relative_path(const fs::path& root, const fs::path& path) {
    std::string text = path_within(root, path) ? path.lexically_relative(root).generic_string() : path.string();
    if (text == ".") text.clear();
    return text;
}

// For notes that must exist; an empty client path means the root.
Result<fs::path> resolve_existing_note(const fs::path& root, const std::string& client_path) {
    auto rel = client_relative(client_path);
    if (auto* e = error_of(rel)) return *e;
    const auto& r = std::get<fs::path>(rel);
    if (r.empty()) return root;
    std::error_code ec;
    fs::path canon = fs::canonical(root / r, ec);
    if (ec) return "path not found: " + ec.message();
    // Checked after links are resolved: a link to another place in the vault is followed and its
    // target returned, while one leading outside is refused.
    if (!path_within(root, canon)) return std::string("path escapes vault root");
    return canon;
}

// For targets that may not exist yet. It creates the missing folders and returns the canonical
// parent and the full target: "a/b.md" in "/vault" gives "/vault/a" and "/vault/a/b.md".
Result<std::pair<fs::path, fs::path>> ensure_parent_dir(const fs::path& root, const std::string& client_path) {
    auto rel = client_relative(client_path);
    if (auto* e = error_of(rel)) return *e;
    const auto& r = std::get<fs::path>(rel);
    if (r.empty()) return std::string("cannot target the vault root itself");
    fs::path joined = root / r;
    fs::path parent = joined.parent_path();
    if (parent.empty()) return std::string("path has no parent directory");
    std::error_code ec;
    // Check the deepest existing ancestor first, so no folder is ever created through a link
    // that leads out of the vault.
    fs::path existing = parent;
    // symlink_status looks at the entry itself, so the climb stops at a link instead of passing
    // over one whose target is missing.
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing != root && existing.has_parent_path())
        existing = existing.parent_path();
    if (auto c = fs::canonical(existing, ec); !ec && !path_within(root, c))
        return std::string("path escapes vault root");
    fs::create_directories(parent, ec);
    if (ec) return "failed to create parent directory: " + ec.message();
    fs::path canon = fs::canonical(parent, ec);
    if (ec) return "parent directory unavailable: " + ec.message();
    // Checked again on the finished parent, because this resolved path is the one handed back.
    if (!path_within(root, canon)) return std::string("path escapes vault root");
    if (!joined.has_filename()) return std::string("path has no file name");
    // The last component is joined unresolved, so a link with that name is returned as it stands.
    return std::pair{canon, canon / joined.filename()};
}

}  // namespace velk::notes
