/*
 * Runs git in the project's folder and turns its bytes into the answers for the status and the
 * diff of a project. Both requests copy the context, take hold of the folder through that copy and
 * only then run git; a refusal or an exception on the way becomes a GitError. Status output goes
 * through parse_git_status_v2, which gives headers to read_header and file codes to
 * classify_git_xy and collects them in a ParsedStatus that is then moved into the result. Being
 * outside a repository is an ordinary answer for both requests, not an error.
 */
#include "daemon/projects/git/git_status.hpp"

#include <charconv>

#include "daemon/agent_docs/scope_paths.hpp"
#include "util/utf8.hpp"

namespace velk::projects::git {

namespace sm = wire::server_message;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The rest of the record after its n-th space; nothing when it has fewer.
std::optional<std::string_view> after_space(std::string_view record, int n) {
    // Only the first n spaces separate fields, so a path with spaces stays whole: with n = 8, "1
    // .M N... 100644 100644 100644 h1 h2 a b.txt" gives "a b.txt".
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = record.find(' ', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    return record.substr(pos);
}

// The second space-separated field.
std::string_view second_field(std::string_view record) {
    auto start = record.find(' ');
    if (start == std::string_view::npos) return {};
    ++start;
    auto end = record.find(' ', start);
    return record.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// "+3" read with '+' gives 3. A word that is empty, has anything after its digits or does not fit
// 32 bits gives 0, so a malformed count never fails the whole status.
std::uint32_t read_count(std::string_view word, char sign) {
    while (!word.empty() && word.front() == sign) word.remove_prefix(1);
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return 0;
    return value;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

void read_header(std::string_view record, ParsedStatus& status) {
    if (starts_with(record, "# branch.head ")) {
        auto name = record.substr(14);
        // On a detached HEAD the branch stays unset, which keeps it apart from a branch with a
        // name.
        if (name != "(detached)") status.branch = std::string(name);
    } else if (starts_with(record, "# branch.upstream ")) {
        status.upstream = std::string(record.substr(18));
    } else if (starts_with(record, "# branch.ab ")) {
        // "+2 -1" gives ahead 2 and behind 1. Git leaves this header out when it has no upstream
        // commit to compare with, and both counts then stay 0.
        auto w = words(record.substr(12));
        if (!w.empty()) status.ahead = read_count(w[0], '+');
        if (w.size() > 1) status.behind = read_count(w[1], '-');
    }
}

std::string status_letter(std::string_view c) {
    std::string s(c);
    if (s.size() == 1 && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// Outside a repository `git diff` turns into a two-path comparison and fails with its usage
// text, which never says so in the words status uses; ask git plainly.
bool outside_repository(const GitProjectContext& context) {
    // The probe only refines an error already at hand, so a failure to run it counts as "not known
    // to be outside" and the caller reports the first error.
    try {
        auto probe = run_git(context, {"rev-parse", "--git-dir"});
        return probe.exit_code != 0 && probe.stderr_text.find("not a git repository") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void classify_git_xy(std::string_view code, const std::string& path, const std::optional<std::string>& old_path,
                     std::vector<wire::GitChange>& staged, std::vector<wire::GitChange>& unstaged) {
    // One code can fill both lists: "MM" adds the path to staged and to unstaged, ".M" to unstaged
    // alone. The code must not be empty, because substr(1, 1) throws when it starts past the end.
    std::string_view x = code.substr(0, 1);
    std::string_view y = code.substr(1, 1);
    // A character from U+0080 to U+07FF also takes two bytes. Cut in half it would put broken
    // UTF-8 into both letters, so it goes whole to the staged side.
    auto lead = static_cast<unsigned char>(code.empty() ? 0 : code[0]);
    if (code.size() == 2 && lead >= 0xC2 && lead <= 0xDF && (static_cast<unsigned char>(code[1]) & 0xC0) == 0x80) {
        x = code;  // one two-byte character
        y = ".";
    }
    if (x != ".") staged.push_back({path, status_letter(x), old_path});
    if (y != ".") unstaged.push_back({path, status_letter(y), old_path});
}

ParsedStatus parse_git_status_v2(std::string_view output) {
    std::vector<std::string_view> records;
    // Split everything first, because a rename record needs the one after it. Empty records are
    // kept here to leave the positions as git wrote them, and a last record without its NUL still
    // counts.
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        records.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    ParsedStatus status;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view raw = records[i];
        if (raw.empty()) continue;
        // `record` and the views cut from it point into `text`, which lives for one pass of the
        // loop; what is kept is therefore copied into strings.
        std::string text = utf8_lossy(raw);
        std::string_view record = text;
        if (starts_with(record, "# ")) {
            read_header(record, status);
            continue;
        }
        switch (record.front()) {
            case '1': {
                auto code = second_field(record);
                // The path follows 8 fields in an ordinary record, 9 in a rename or copy (which
                // adds a similarity score) and 10 in an unmerged one (which adds a mode and a hash
                // for the third stage).
                auto path = after_space(record, 8);
                if (code.size() != 2 || !path) break;
                classify_git_xy(code, std::string(*path), std::nullopt, status.staged, status.unstaged);
                break;
            }
            case '2': {
                std::optional<std::string> old_path;
                if (i + 1 < records.size()) old_path = utf8_lossy(records[i + 1]);
                // The step comes before the checks, so a malformed rename still uses up its old
                // path. Otherwise an old path such as "1 notes" would be read as a change.
                ++i;  // the old path is never a record of its own
                auto code = second_field(record);
                auto path = after_space(record, 9);
                if (code.size() != 2 || !path) break;
                classify_git_xy(code, std::string(*path), old_path, status.staged, status.unstaged);
                break;
            }
            case 'u': {
                // A conflict is listed once, as unstaged "U", whichever of the two-letter conflict
                // codes git gave it.
                if (auto path = after_space(record, 10))
                    status.unstaged.push_back({std::string(*path), "U", std::nullopt});
                break;
            }
            case '?': {
                if (record.size() >= 2) status.untracked.emplace_back(record.substr(2));
                break;
            }
            default: break;
        }
    }
    return status;
}

wire::Answer<wire::ClientMessageKind::GitStatus> git_status(const Uuid& project_id,
                                                            const std::optional<GitProjectContext>& context) {
    auto error = [&](std::string message) { return sm::GitError{project_id, std::move(message)}; };
    if (!context) return error(project_not_found(project_id));
    // Holding the folder writes to the context, and the caller's is const; the copy keeps the hold
    // for this request's git runs.
    GitProjectContext held = *context;
    if (auto refused = hold_project_folder(held)) return error(std::move(*refused));
    GitOutput out;
    try {
        // With -z git ends records with NUL and does not quote names, so a name with a newline or
        // a quote arrives as it is.
        out = run_git(held, {"status", "--porcelain=v2", "--branch", "-z"});
    } catch (const std::exception& e) {
        return error(e.what());
    }
    sm::GitStatusResult result{project_id, false, {}, {}, 0, 0, {}, {}, {}};
    if (out.exit_code == 0) {
        auto parsed = parse_git_status_v2(out.stdout_bytes);
        result.is_repo = true;
        result.branch = std::move(parsed.branch);
        result.upstream = std::move(parsed.upstream);
        result.ahead = parsed.ahead;
        result.behind = parsed.behind;
        result.staged = std::move(parsed.staged);
        result.unstaged = std::move(parsed.unstaged);
        result.untracked = std::move(parsed.untracked);
        return result;
    }
    if (out.stderr_text.find("not a git repository") != std::string::npos) return result;
    return error("git status exited with code " + std::to_string(out.exit_code) + ": " +
                 std::string(trim_unicode_space(out.stderr_text)));
}

wire::Answer<wire::ClientMessageKind::GitDiff> git_diff(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context,
                                                        const std::string& path, bool staged) {
    auto error = [&](std::string message) { return sm::GitError{project_id, std::move(message)}; };
    if (!context) return error(project_not_found(project_id));
    // Checked before the folder is opened, so a path that leaves the root costs neither a file
    // access nor a git run.
    if (auto refused = ensure_relative_inside_root(path)) return error(*refused);
    GitProjectContext held = *context;
    if (auto refused = hold_project_folder(held)) return error(std::move(*refused));
    std::vector<std::string> args{"diff", "--no-color"};
    if (staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(path);
    GitOutput out;
    try {
        out = run_git(held, std::move(args));
    } catch (const std::exception& e) {
        return error(e.what());
    }
    // Output counts as a patch even when the exit code is not 0; only a failing run that printed
    // nothing is looked into further.
    if (out.exit_code == 0 || !out.stdout_bytes.empty())
        return sm::GitDiffResult{project_id, path, staged, utf8_lossy(out.stdout_bytes)};
    // The second git run happens only when the first one's own error text does not settle the
    // question.
    if (out.stderr_text.find("not a git repository") != std::string::npos || outside_repository(held))
        return sm::GitDiffResult{project_id, path, staged, ""};
    return error("git diff exited with code " + std::to_string(out.exit_code) + ": " +
                 std::string(trim_unicode_space(out.stderr_text)));
}

}  // namespace velk::projects::git
