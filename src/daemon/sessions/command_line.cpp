#include "daemon/sessions/command_line.hpp"

#include <sys/stat.h>

#include <cstdint>

namespace velk::sessions {
namespace {

// Decodes one code point at `i` (a stray byte counts as itself) and returns its length.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = b;
        return 1;
    }
    cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = b;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t len = next_code_point(text, start, cp);
        if (!is_white_space(cp)) break;
        start += len;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        char32_t cp;
        std::size_t len = next_code_point(text, i, cp);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

std::vector<std::string> split_shell_words(std::string_view text) {
    enum class Quote { none, single, dbl };
    std::vector<std::string> words;
    std::string word;
    bool begun = false;
    Quote quote = Quote::none;
    std::size_t i = 0;
    auto take = [&](std::size_t at, std::size_t& len) {
        char32_t cp;
        len = next_code_point(text, at, cp);
        return cp;
    };
    while (i < text.size()) {
        std::size_t len;
        char32_t c = take(i, len);
        std::string_view raw = text.substr(i, len);
        i += len;
        switch (quote) {
            case Quote::none:
                if (is_white_space(c)) {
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
                if (c == '\'') quote = Quote::none;
                else word.append(raw);
                break;
            case Quote::dbl:
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\') {
                    if (i < text.size()) {
                        std::size_t next_len;
                        char32_t n = take(i, next_len);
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
    if (is_regular_file(whole)) return {whole};
    return split_shell_words(trimmed);
}

std::string program_stem(std::string_view program) {
    std::string_view name = program;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "..") return std::string(program);
    auto dot = name.rfind('.');
    // A leading dot (".bashrc") is part of the stem, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

bool is_claude_program(std::string_view program, std::string_view claude_bin) {
    if (program == claude_bin) return true;
    std::string stem = program_stem(program);
    if (stem.size() != 6) return false;
    static constexpr std::string_view kClaude = "claude";
    for (std::size_t i = 0; i < 6; ++i) {
        char c = stem[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kClaude[i]) return false;
    }
    return true;
}

std::optional<LoginProvider> detect_agent_login_command(std::string_view program,
                                                        const std::vector<std::string>& args) {
    std::string stem = program_stem(program);
    bool auth_login = args.size() >= 2 && args[0] == "auth" && args[1] == "login";
    if (stem == "claude" && auth_login) return LoginProvider::claude;
    if (stem == "codex" && !args.empty() && args[0] == "login") return LoginProvider::codex;
    if (stem == "opencode" && auth_login) return LoginProvider::open_code;
    return std::nullopt;
}

}  // namespace velk::sessions
