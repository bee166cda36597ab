/*
 * Prepares chat workspaces on disk and carries their contents to and from lists of entries.
 * Scaffolding makes the folders and instruction files a new workspace needs and leaves existing
 * files alone. Collecting walks a workspace into a sorted list under size limits, and
 * materializing applies such a list to a folder, using the previous list to know what it may
 * remove. Scaffolding and collecting run with the rights of the account in control of the path;
 * materializing works through a directory handle that follows no links. Relative entry paths with
 * "/" between their parts are the form that both directions share.
 */
#include "daemon/chats/chat_workspace.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

// Written as both CLAUDE.md and AGENTS.md, so that agents looking for either file are led to the
// one set of instructions.
constexpr std::string_view kPointer =
    "# Velk Chat Workspace\n\nRead and follow `.velk/instructions.md`. Shared skills and agent definitions live under "
    "`.velk/`.\n";

constexpr std::string_view kDedicatedInstructions =
    "# Velk Chat Instructions\n\n"
    "This directory is the portable workspace of a chat that belongs to no project. Put shared instructions in this "
    "file, reusable skills in `.velk/skills/` and reusable agent definitions in `.velk/agents/`.\n\n"
    "Chats run natively with Claude Code and Codex. The OpenCode folders are here for portability only: OpenCode is "
    "not a runtime provider for chats yet.\n";

// The text names `design/` throughout, the folder scaffold_design_chat_workspace creates, so the
// two have to change together. Instructions are written only where none exist, so an edit here
// does not reach workspaces already scaffolded.
constexpr std::string_view kDesignInstructions =
    "# Velk Design Session\n\n"
    "You are the designer of this product's user interface. You work only in static HTML mock screens: never write "
    "application code, build tooling or frameworks.\n\n"
    "## Output contract (follow exactly)\n\n"
    "- Every screen is one self-contained HTML file directly in `design/`, for example `design/home.html` and "
    "`design/settings.html`. Never put screens anywhere else and never in subfolders.\n"
    "- Link screens to each other only with plain relative anchors naming the other screen's file (no absolute URLs, "
    "no target attribute, no query strings): the preview switches screens on these links.\n"
    "- Start every session by creating or updating `design/home.html`, the entry screen the preview shows first.\n"
    "- Edit the existing files under `design/` in place; never create second copies. The user watches them render "
    "live.\n"
    "- Make no external requests of any kind: no CDN links, web fonts, remote images or script libraries. System font "
    "stacks, inline SVG, CSS shapes and small data URIs are fine.\n"
    "- Keep the design tokens as CSS custom properties on `:root`, byte-identical across screens.\n"
    "- Design mobile-first at 390 px wide with no horizontal scrolling; add a 1280 px desktop layout when the product "
    "calls for one.\n\n"
    "## Working style\n\n"
    "- Use scripts only for cosmetic in-screen behaviour, in a small inline script at the end of the body; every "
    "screen must read correctly without scripts.\n"
    "- Link a new screen from the screens that lead to it.\n"
    "- After each turn, summarise briefly what changed and which screens to look at. Never paste HTML.\n\n"
    "## Seeding from an existing app\n\n"
    "1. List the attached context and read the app's theme, token and representative screen files.\n"
    "2. Extract palette, typography, spacing, radii, elevation and density into the `:root` token block.\n"
    "3. Recreate the main screen as `design/home.html`.\n\n"
    "Reproduce only the look; never copy application code.\n";

// Declared ahead of its definition because write_scaffold, further up, already splits paths with
// it.
std::vector<std::string> components_of(const std::string& entry_path);

const char* const kAgentDirs[] = {".claude/skills",   ".claude/agents",   ".codex/skills",
                                  ".opencode/skills", ".opencode/agents", ".opencode/agent"};

// Runs `step`; a refusal reads "<what>: <why>".
template <typename Fn>
auto refused_as(const std::string& what, Fn&& step) {
    // Hands back whatever `step` returns, or nothing for a void step. Only a BeneathError is
    // reworded; other exceptions pass through unchanged.
    try {
        return step();
    } catch (const platform::BeneathError& e) {
        throw Error(what + ": " + e.message());
    }
}

// Can be run again on an existing workspace: folders are made where missing and files are only
// added. It returns the canonical path, which differs from `root_text` when that is relative or
// goes through a link.
std::string write_scaffold(const std::string& root_text, std::string_view instructions,
                           const std::vector<std::string>& extra_dirs) {
    std::error_code ec;
    fs::create_directories(root_text, ec);
    if (ec) throw Error("failed to create chat workspace " + root_text + ": " + ec.message());
    auto root = fs::canonical(root_text, ec);
    if (ec) throw Error("failed to resolve chat workspace " + root_text + ": " + ec.message());
    // Checked on the resolved path, so a spelling such as "/tmp/.." is caught as well as a plain
    // "/".
    if (root == root.root_path() || !root.has_parent_path()) throw Error("chat workspace cannot be a filesystem root");
    // The root may be another account's folder: nothing below it is reached through a link, and
    // what is made there belongs to that account.
    auto dir =
        refused_as("failed to open chat workspace " + root.string(), [&] { return platform::BeneathDir::open(root); });
    // Has to come before the first folder or file is made, or those would not be handed to the
    // directory's owner.
    dir.give_created_to_directory_owner();
    auto make_dirs = [&](const std::string& d) {
        refused_as("failed to create " + (root / d).string(), [&] { dir.create_directories(components_of(d)); });
    };
    for (const char* d : {".velk", ".velk/skills", ".velk/agents"}) make_dirs(d);
    for (const auto& d : extra_dirs) make_dirs(d);
    for (const char* d : kAgentDirs) make_dirs(d);
    // The result of create_file is ignored on purpose: a file already there is no error and keeps
    // its contents, so changes to the instructions survive a later scaffold.
    auto write_if_absent = [&](const std::string& file, std::string_view bytes) {
        refused_as("failed to create " + (root / file).string(), [&] { dir.create_file(components_of(file), bytes); });
    };
    write_if_absent(".velk/instructions.md", instructions);
    write_if_absent("CLAUDE.md", kPointer);
    write_if_absent("AGENTS.md", kPointer);
    return root.string();
}

// A workspace in another account's folder is that account's to write: a link of its own in place
// of the workspace leads nowhere it could not go itself.
std::string write_chat_workspace_scaffold(const std::string& root_text, std::string_view instructions,
                                          const std::vector<std::string>& extra_dirs) {
    // The switch of rights wraps the whole scaffold, so creating and resolving the root itself,
    // done by plain path before there is a handle, also happens as that account.
    return platform::with_rights_of(platform::account_in_control(root_text),
                                    [&] { return write_scaffold(root_text, instructions, extra_dirs); });
}

// The lead byte gives the length, and the bytes after it must be continuation bytes. C3 A9 passes;
// C3 alone fails because the character would run past the end, and A9 alone fails because it
// cannot lead.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Error("failed to read " + p.string());
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) throw Error("failed to read " + p.string());
    return data;
}

// Appends everything below `dir` to `out`. `out` and `total` are shared by the whole recursion, so
// the limits hold for the workspace and not for each folder; an exceeded limit throws and no
// partial list is returned.
void walk(const fs::path& root, const fs::path& dir, const std::string& rel, std::vector<wire::ChatWorkspaceEntry>& out,
          std::uint64_t& total) {
    std::vector<fs::directory_entry> items;
    std::error_code ec;
    // The folder is read to its end before any subfolder is entered, so only one directory is open
    // at a time however deep the tree goes.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
    if (ec) throw Error("failed to read workspace directory " + dir.string());
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& item : items) {
        if (out.size() >= kMaxWorkspaceEntries) throw Error("chat workspace has more than 50000 entries");
        // symlink_status describes the link itself, so links are left out rather than followed;
        // the walk cannot leave the workspace or go round in circles through one.
        auto st = item.symlink_status(ec);
        if (ec) throw Error(item.path().string() + ": " + ec.message());
        if (fs::is_symlink(st)) continue;
        const std::string name = item.path().filename().string();
        const bool is_dir = fs::is_directory(st);
        // The ignore list applies to folders at any depth: a folder named "build" is skipped with
        // all it holds, while a regular file of that name is collected.
        if (is_dir && is_ignored_workspace_dir(name)) continue;
        // Sockets, pipes and devices are left out, as they have no contents to copy and reading
        // one could block.
        if (!is_dir && !fs::is_regular_file(st)) continue;
        if (name.empty() || name == "." || name == "..") throw Error("workspace path is not a safe relative path");
        if (!valid_utf8(name)) throw Error("workspace path is not valid UTF-8");
        const std::string path = rel.empty() ? name : rel + "/" + name;
        wire::ChatWorkspaceEntry e;
        e.path = path;
        e.is_dir = is_dir;
        e.executable = false;
        if (is_dir) {
            // A folder gets an entry of its own, ahead of its contents, so empty folders are
            // carried over too.
            out.push_back(std::move(e));
            walk(root, item.path(), path, out, total);
            continue;
        }
        const auto size = fs::file_size(item.path(), ec);
        if (ec) throw Error("failed to read " + item.path().string());
        // Both limits are tested on the reported size, before the contents are loaded. Five files
        // of 30 MiB each pass the first test, but the fifth brings the total to 150 MiB and is
        // refused.
        if (size > kMaxWorkspaceFile)
            throw Error("chat workspace file " + path + " exceeds the 32 MiB replication limit");
        total += size;
        if (total > kMaxWorkspaceTotal) throw Error("chat workspace exceeds the 128 MiB replication limit");
        auto data = read_whole(item.path());
        e.content.assign(data.begin(), data.end());
        out.push_back(std::move(e));
    }
}

// Splits at slashes and drops empty parts: "a//b/" gives "a" and "b". The slash added to the end
// flushes the last part. "." and ".." are kept, for validate_workspace_entry_path to judge.
std::vector<std::string> components_of(const std::string& entry_path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : entry_path + "/") {
        if (c != '/') {
            cur += c;
            continue;
        }
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
    }
    return parts;
}

// Every removal and write goes through a handle on the root that never follows a link, so an
// entry can never land or go outside the workspace even if a link appears after the check. A root
// in an account's home is reached from the home the same way: a link the account put in its
// place, or on the way to it, is refused.
platform::BeneathDir open_workspace_root(const fs::path& root, const std::optional<WorkspaceHome>& home) {
    // The route through the home is taken only when the root lies strictly below it. A root
    // outside the home, or the home itself, is opened directly further down.
    if (home)
        if (auto names = platform::components_below(home->home.lexically_normal(), root.lexically_normal());
            names && !names->empty()) {
            return refused_as("failed to open " + root.string(), [&] {
                auto base = platform::BeneathDir::open(home->home);
                // Set before subdir makes the missing folders, so that they belong to the home's
                // owner.
                base.give_created_to(home->owner);
                return base.subdir(*names, true);
            });
        }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw Error(ec.message());
    return refused_as("failed to open " + root.string(), [&] { return platform::BeneathDir::open(root); });
}

// Whether the regular file there holds `content` already.
bool holds(const platform::BeneathDir& dir, const std::vector<std::string>& parts, std::string_view content) {
    try {
        // The size of the wanted content is also the read limit, so a larger file is turned down
        // without being read in full.
        auto current = dir.read_file(parts, content.size());
        return current && *current == content;
    } catch (const platform::BeneathError&) {
        return false;  // larger, a link or no file: written, or refused, as any other
    }
}

}  // namespace

std::string scaffold_dedicated_chat_workspace(const std::string& root) {
    return write_chat_workspace_scaffold(root, kDedicatedInstructions, {});
}

// Differs from the dedicated scaffold in its instructions and in the extra `design` folder where
// they tell the agent to put its screens.
std::string scaffold_design_chat_workspace(const std::string& root) {
    return write_chat_workspace_scaffold(root, kDesignInstructions, {"design"});
}

// Names are matched whole and by case, so "Build" is not ignored. An ignored folder yields no
// entry at all, neither for itself nor for what it holds.
bool is_ignored_workspace_dir(std::string_view name) {
    static const std::set<std::string_view> kIgnored = {
        ".git",   "dist",   "venv",    ".next",       "build",        ".venv",        "target",
        "vendor", ".cargo", ".gradle", "__pycache__", "node_modules", ".docker-cache"};
    return kIgnored.contains(name);
}

std::vector<wire::ChatWorkspaceEntry> collect_chat_workspace_entries(const std::string& root) {
    // Read with the rights of the account in control of the workspace's path: its link in place
    // of the workspace, or of a folder in it while the walk runs, shows nothing it may not read.
    return platform::with_rights_of(platform::account_in_control(root), [&] {
        std::vector<wire::ChatWorkspaceEntry> out;
        std::uint64_t total = 0;
        walk(root, root, "", out, total);
        // The walk sorts within each folder, which is not the order of whole paths: it gives "a",
        // "a/b", "a-b", while this gives "a", "a-b", "a/b". A folder still comes before its
        // contents, as its path is their prefix.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return out;
    });
}

// Joins an entry's path to `root` after checking each part. "a/./b" gives a/b, while "/a", "./a"
// and "a/../b" are refused. The entry need not exist yet, as a missing path is no link.
fs::path validate_workspace_entry_path(const fs::path& root, const std::string& entry_path) {
    if (entry_path.empty()) throw Error("workspace entry path is empty");
    if (entry_path.front() == '/') throw Error("workspace entry path '" + entry_path + "' is unsafe");
    auto parts = components_of(entry_path);
    fs::path cur = root;
    std::error_code ec;
    bool first = true;
    for (const auto& part : parts) {
        if (part == "." && first) throw Error("workspace entry path '" + entry_path + "' is unsafe");
        first = false;
        if (part == ".") continue;
        if (part == "..") throw Error("workspace entry path '" + entry_path + "' is unsafe");
        // Looks at the path so far before adding the next part, so the first pass tests the root
        // itself. The full path is tested after the loop.
        if (fs::is_symlink(fs::symlink_status(cur, ec)))
            throw Error("workspace entry path '" + entry_path + "' crosses symlink " + cur.string());
        cur /= part;
    }
    if (parts.empty()) throw Error("workspace entry path '" + entry_path + "' is unsafe");
    if (fs::is_symlink(fs::symlink_status(cur, ec)))
        throw Error("workspace entry path '" + entry_path + "' targets symlink " + cur.string());
    return cur;
}

// Makes the folder match `incoming` in three steps: stale entries removed, folders made, files
// written. Files that appear in neither list are left alone. Nothing is undone on failure, so
// earlier steps stay in effect when a later one throws.
void materialize_workspace_entries(const std::string& root_text, const std::vector<wire::ChatWorkspaceEntry>& previous,
                                   const std::vector<wire::ChatWorkspaceEntry>& incoming,
                                   const std::optional<WorkspaceHome>& home) {
    const fs::path root(root_text);
    auto dir = open_workspace_root(root, home);
    // An entry stays only as what it was: a folder that became a file (or the other way round)
    // is removed first. Of a path given twice, the later entry counts.
    std::map<std::string, bool> kept;
    for (const auto& e : incoming) kept[e.path] = e.is_dir;
    std::vector<const wire::ChatWorkspaceEntry*> stale;
    for (const auto& e : previous) {
        const auto it = kept.find(e.path);
        if (it == kept.end() || it->second != e.is_dir) stale.push_back(&e);
    }
    // Deepest paths go first, so that a folder is emptied before its own turn comes: "a/b/c" with
    // three parts, then "a/b", then "a".
    std::stable_sort(stale.begin(), stale.end(), [](const auto* a, const auto* b) {
        return components_of(a->path).size() > components_of(b->path).size();
    });
    for (const auto* e : stale) {
        auto full = validate_workspace_entry_path(root, e->path);
        try {
            dir.remove(components_of(e->path));
        } catch (const platform::BeneathError& err) {
            // A folder that still holds files of the user's own stays.
            if (!(e->is_dir && err.code() == ENOTEMPTY))
                throw Error("failed to remove " + full.string() + ": " + err.message());
        }
    }
    for (const auto& e : incoming) {
        if (!e.is_dir) continue;
        validate_workspace_entry_path(root, e.path);
        dir.create_directories(components_of(e.path));
    }
    // A file that already holds what it is to hold is left as it is: a copy mostly repeats the
    // workspace this node holds. The rest are written and made durable together.
    std::vector<platform::BeneathDir::FileContents> writes;
    std::vector<fs::path> paths;
    for (const auto& e : incoming) {
        if (e.is_dir) continue;
        auto full = validate_workspace_entry_path(root, e.path);
        auto parts = components_of(e.path);
        // A file may come without an entry for its folder, so the parent folders are made here as
        // well. Taking end() - 1 relies on the validation above, which lets no path without parts
        // through.
        std::vector<std::string> parent(parts.begin(), parts.end() - 1);
        if (!parent.empty()) dir.create_directories(parent);
        const std::string_view content(reinterpret_cast<const char*>(e.content.data()), e.content.size());
        if (holds(dir, parts, content)) continue;
        // `content` is only a view into `incoming`, which therefore has to stay unchanged until
        // replace_files is done. `writes` and `paths` grow together, so that an index into one
        // fits the other.
        writes.push_back({std::move(parts), content});
        paths.push_back(std::move(full));
    }
    std::size_t failed = 0;
    try {
        dir.replace_files(writes, &failed);
    } catch (const std::exception& ex) {
        // `failed` is the index of the write that went wrong and picks the path for the message.
        // An index outside the list, as when there was nothing to write, names the root instead.
        const auto& what = failed < paths.size() ? paths[failed] : root;
        throw Error("failed to materialize " + what.string() + ": " + ex.what());
    }
}

// Each run of other characters becomes one dash and letters become lower case: "Fix: Login Page!"
// gives "fix-login-page" and "Café menü" gives "caf-men". A title without ASCII letters or digits
// gives "chat".
std::string workspace_dir_slug(const std::string& title) {
    std::string slug;
    for (unsigned char c : title) {
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // continuation of one character
        if (std::isalnum(c) && c < 0x80) {
            slug += static_cast<char>(std::tolower(c));
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    }
    // Cut before the dashes are trimmed, so a cut that lands just after a dash leaves none at the
    // end. Only ASCII is left by now, so no character is split.
    if (slug.size() > 48) slug.resize(48);
    auto b = slug.find_first_not_of('-');
    if (b == std::string::npos) return "chat";
    auto e = slug.find_last_not_of('-');
    return slug.substr(b, e - b + 1);
}

// The start of the id tells apart chats with the same title: "Weekly plan" with an id that begins
// 1a2b3c4d gives "weekly-plan-1a2b3c4d". A blank title gives the full id. The name follows the
// title, so a renamed chat can get a different one.
std::string replicated_workspace_folder(const Uuid& chat_id, const std::string& title) {
    const auto id = chat_id.to_string();
    if (trim_unicode_space(title).empty()) return id;
    return workspace_dir_slug(title) + "-" + id.substr(0, 8);
}

}  // namespace velk::chats
