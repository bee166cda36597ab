#pragma once
// The host file browser by absolute path, beside fs_list: tree walk, reads, save and entry
// operations. Each takes the label of the serving node (copied into every reply) and returns one
// reply; nothing here confines a path, the browser acts with the daemon's own account. The
// actions that change an entry reach its folder without following another account's link.
#include <cstddef>
#include <string>

#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::host {

inline constexpr std::size_t kTreeFileLimit = 4000;
inline constexpr int kTreeDepthLimit = 12;

wire::Answer<wire::ClientMessageKind::FsTree> fs_tree(const std::string& node, const std::string& path);
wire::Answer<wire::ClientMessageKind::FsReadText> fs_read_text(const std::string& node, const std::string& path);
wire::Answer<wire::ClientMessageKind::FsReadBinary> fs_read_binary(const std::string& node, const std::string& path);
wire::AnswerTo<wire::client_message::FsReadChunk> fs_read_chunk(const std::string& node,
                                                                const wire::client_message::FsReadChunk& req);
wire::AnswerTo<wire::client_message::FsWriteText> fs_write_text(const std::string& node,
                                                                const wire::client_message::FsWriteText& req);
wire::AnswerTo<wire::client_message::FsCreateFile> fs_create_file(const std::string& node,
                                                                  const wire::client_message::FsCreateFile& req);
wire::AnswerTo<wire::client_message::FsCreateDir> fs_create_dir(const std::string& node,
                                                                const wire::client_message::FsCreateDir& req);
wire::AnswerTo<wire::client_message::FsUpload> fs_upload(const std::string& node,
                                                         const wire::client_message::FsUpload& req);
wire::AnswerTo<wire::client_message::FsMove> fs_move(const std::string& node, const wire::client_message::FsMove& req);
wire::AnswerTo<wire::client_message::FsCopy> fs_copy(const std::string& node, const wire::client_message::FsCopy& req);
wire::AnswerTo<wire::client_message::FsDelete> fs_delete(const std::string& node,
                                                         const wire::client_message::FsDelete& req);

}  // namespace velk::host
