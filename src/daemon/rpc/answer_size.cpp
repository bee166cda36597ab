#include "daemon/rpc/answer_size.hpp"

#include <filesystem>
#include <system_error>

namespace velk::rpc {

namespace {

namespace cm = wire::client_message;

std::size_t file_bytes(const std::string& path) {
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

std::size_t expected_answer_bytes(const wire::ClientMessage& message) {
    // The bytes, their base64 and the message's text: about four times the file.
    // Of this host only: one another member reads is counted where it is read.
    if (const auto* read = message.get_if<cm::FsReadBinary>(); read && !read->node_id)
        return 4 * file_bytes(read->path);
    // The text and the message's, escaped.
    if (const auto* read = message.get_if<cm::FsReadText>(); read && !read->node_id) return 3 * file_bytes(read->path);
    return 0;
}

}  // namespace velk::rpc
