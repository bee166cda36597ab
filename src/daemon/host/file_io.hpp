#pragma once
// The file operations shared by the host file browser and project files. Each returns what the
// replies need, with failures as the readable messages the replies carry. Destructive steps open
// or act on the final component without following a link.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wire/request_rules.hpp"

namespace velk::host {

namespace fs = std::filesystem;

// Read or saved as text, read as bytes or uploaded: as the schema caps the host's writes (max=).
inline constexpr std::uint64_t kTextLimit = wire::client_message_cap_bytes(wire::ClientMessageKind::FsWriteText);
inline constexpr std::uint64_t kBinaryLimit = wire::client_message_cap_bytes(wire::ClientMessageKind::FsUpload);
inline constexpr std::uint64_t kChunkLimit = 8388608;  // one byte-range read
inline constexpr int kMaxCopyDepth = 64;               // directory levels below a copied tree

// "file too large (N bytes; max M)"
std::string too_large_text(std::string_view what, std::uint64_t size, std::uint64_t limit);

struct WholeFile {
    std::string data;
    std::optional<std::string> error;
};
// The whole regular file at `path`, refused above `limit` bytes. The size the file reports is
// checked first, and the read stops at the limit plus one byte, so files that report a wrong
// size (as under /proc) are bounded too.
WholeFile read_whole_file(const fs::path& path, std::uint64_t limit, bool no_follow);

struct Chunk {
    std::string data;
    std::uint64_t total_size = 0;
    bool eof = false;
    std::optional<std::string> error;
};
Chunk read_chunk(const fs::path& path, std::uint64_t offset, std::uint32_t len, bool no_follow);

struct SaveOutcome {
    enum class Kind { saved, conflict, error } kind = Kind::saved;
    std::string sha256;   // saved: digest of the content; conflict: digest on disk ("" when none)
    std::string message;  // error
};
// Saves through a file unnamed until it is renamed over the target, so a crash leaves nothing
// beside it (a fresh "<name>.<uuid>.tmp" sibling where the file system has no unnamed files). With `base_sha256`, the current file's digest must equal it byte for byte.
SaveOutcome save_text_file(const fs::path& target, std::string_view content,
                           const std::optional<std::string>& base_sha256);

// Nothing on success, else the reply's message.
std::optional<std::string> create_empty_file(const fs::path& path);
std::optional<std::string> create_one_directory(const fs::path& path);
std::optional<std::string> write_new_file(const fs::path& path, std::string_view data);
// Whether anything (a dangling link included) is at `path`.
bool entry_exists(const fs::path& path);
// Renames without replacing; the OS error text on failure ("a file or directory with that name
// already exists" when the destination appeared meanwhile).
std::optional<std::string> rename_no_replace(const fs::path& from, const fs::path& to);

// Closes a directory stream opened with opendir.
struct DirCloser {
    void operator()(void* dir) const;
};

// A value or the message that refuses it.
template <typename T>
struct Resolved {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    static Resolved fail(std::string message) { return Resolved{std::nullopt, std::move(message)}; }
};

// The canonical form of an existing path (every link resolved); the OS error text on failure.
Resolved<fs::path> canonical_path(const fs::path& path);
// Whether `path` is `root` or lies below it, by whole components (both canonical).
bool is_within(const fs::path& root, const fs::path& path);

// A zero byte among the first 8192 bytes.
bool looks_binary(std::string_view bytes);
// The MIME type of the last component's extension (ASCII case-insensitive).
std::string mime_type_for_path(const fs::path& path);

inline constexpr std::string_view kAlreadyExists = "a file or directory with that name already exists";

}  // namespace velk::host
