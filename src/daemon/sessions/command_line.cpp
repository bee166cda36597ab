/*
 * Splits typed text into words and classifies the program they name. Splitting first tries the
 * whole text as a file path and only then runs a quote-aware scanner that works by code point, so
 * multi-byte characters stay whole. Recognition rests on the program's stem, which lets a full
 * path or an extension pass, together with exact matches against the configured binaries. Sign-in
 * commands are told by the stem and the leading arguments.
 */
#include "daemon/sessions/command_line.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "util/utf8.hpp"

namespace velk::sessions {
namespace {

// `stat` follows links, so a link to a regular file counts; a folder, a missing path or a failed
// call gives false. A relative path is looked up from the process's current directory.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
    enum class Quote { none, single, dbl };
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: a pair of quotes sets it though nothing is appended, so `a
    // "" b` gives three words, while several blanks in a row add none.
    bool begun = false;
    Quote quote = Quote::none;
    std::size_t i = 0;
    // Returns the code point at `at` and its length in bytes through `len`. `at` must lie inside
    // the text, which is why each look past a backslash is guarded by a size check.
    auto take = [&](std::size_t at, std::size_t& len) {
        char32_t cp;
        len = utf8_next_code_point(text, at, cp);
        return cp;
    };
    while (i < text.size()) {
        std::size_t len;
        char32_t c = take(i, len);
        std::string_view raw = text.substr(i, len);
        i += len;
        switch (quote) {
            case Quote::none:
                if (is_unicode_white_space(c)) {
                    if (begun) {
                        words.push_back(std::move(word));
                        word.clear();
                        begun = false;
                    }
                } else if (c == '\'') {
                    quote = Quote::single;
                    begun = true;
                } else if (c == '"') {
                    quote = Quote::dbl;
                    begun = true;
                } else if (c == '\\') {
                    if (i < text.size()) {
                        std::size_t next_len;
                        take(i, next_len);
                        word.append(text.substr(i, next_len));
                        i += next_len;
                        begun = true;
                    } else {
                        word += '\\';  // kept, but does not start a word by itself
                    }
                } else {
                    word.append(raw);
                    begun = true;
                }
                break;
            case Quote::single:
                if (c == '\'')
                    quote = Quote::none;
                else
                    word.append(raw);
                break;
            case Quote::dbl:
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\') {
                    if (i < text.size()) {
                        std::size_t next_len;
                        char32_t n = take(i, next_len);
                        // Within double quotes `\"` becomes a bare quote, while `\n` keeps its
                        // backslash and stays two characters.
                        if (n != '"' && n != '\\') word += '\\';
                        word.append(text.substr(i, next_len));
                        i += next_len;
                    } else {
                        word += '\\';
                    }
                } else {
                    word.append(raw);
                }
                break;
        }
    }
    if (begun) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return {};
    std::string whole(trimmed);
    // Must come before splitting: an existing file "/opt/my tool" stays one word, whereas "/opt/my
    // tool -v" names no file and is split into three.
    if (is_regular_file(whole)) return {whole};
    return split_shell_words(trimmed);
}

std::string program_stem(std::string_view program) {
    std::string_view name = program;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    // A path ending in a slash leaves an empty name, so "/opt/bin/" comes back whole.
    if (name.empty() || name == "..") return std::string(program);
    auto dot = name.rfind('.');
    // A leading dot (".bashrc") is part of the stem, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    // Only the last extension goes: "tool.tar.gz" gives "tool.tar".
    return std::string(name.substr(0, dot));
}

bool is_claude_program(std::string_view program, std::string_view claude_bin) {
    if (program == claude_bin) return true;
    std::string stem = program_stem(program);
    // The length check keeps the indexing below in range and rules out longer stems such as
    // "claude-dev"; "/opt/Claude.exe" passes, its stem being "Claude".
    if (stem.size() != 6) return false;
    static constexpr std::string_view kClaude = "claude";
    for (std::size_t i = 0; i < 6; ++i) {
        char c = stem[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kClaude[i]) return false;
    }
    return true;
}

bool is_agent_program(std::string_view program, std::string_view claude_bin,
                      const std::vector<std::string>& agent_bins) {
    if (is_claude_program(program, claude_bin)) return true;
    const std::string stem = program_stem(program);
    if (stem == "codex" || stem == "opencode") return true;
    // Compares the program text as given, not its stem: a configured "/opt/foo" is not matched by
    // "foo".
    return std::find(agent_bins.begin(), agent_bins.end(), program) != agent_bins.end();
}

std::optional<LoginProvider> detect_agent_login_command(std::string_view program,
                                                        const std::vector<std::string>& args) {
    std::string stem = program_stem(program);
    // Both words must come first and in this order; further arguments may follow, but an option
    // ahead of "auth" prevents the match.
    bool auth_login = args.size() >= 2 && args[0] == "auth" && args[1] == "login";
    if (stem == "claude" && auth_login) return LoginProvider::claude;
    if (stem == "codex" && !args.empty() && args[0] == "login") return LoginProvider::codex;
    if (stem == "opencode" && auth_login) return LoginProvider::open_code;
    return std::nullopt;
}

std::optional<wire::AgentProvider> login_command_provider(std::string_view program,
                                                          const std::vector<std::string>& args) {
    auto found = detect_agent_login_command(program, args);
    if (!found) return std::nullopt;
    switch (*found) {
        case LoginProvider::claude: return wire::AgentProvider::Claude;
        case LoginProvider::codex: return wire::AgentProvider::Codex;
        case LoginProvider::open_code: return wire::AgentProvider::OpenCode;
    }
    return std::nullopt;
}

}  // namespace velk::sessions
