#pragma once
// Small operations shared by the start-up sequence and several request handlers.
#include <filesystem>
#include <string>

namespace velk {

// 32 random bytes as 64 lower-case hex digits (auth token, cluster token, …).
std::string generate_hex_secret();

// A path without a leading Windows verbatim prefix (\\?\); other paths unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// What CreateDirectory answers: the absolute path created, or the error text
// ("failed to create directory: …"). The dispatcher wraps it in its reply message.
struct CreateDirOutcome {
    bool created = false;
    std::string text;  // the path when created, else the error message
};
CreateDirOutcome create_dir_or_error(const std::string& path);

// "pty-<pid>-<n>", n counting from 1 for the whole process.
std::string unique_pty_name();

}  // namespace velk
