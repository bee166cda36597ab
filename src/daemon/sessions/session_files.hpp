#pragma once
// Files a client uploads for a session, kept under <data dir>/attachments/<session id>/; for a
// session that runs as another account, where that account alone may read them:
// <its home>/velk-attachments/<session id>/, its own, mode 0700, each file 0600.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "platform/beneath_dir.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/request_rules.hpp"

namespace velk::sessions {

struct SessionNeeds;
// What each session's attachment folder holds and is about to hold: the daemon's one, so that
// uploads at once count each other.
class AttachmentRoom;
std::shared_ptr<AttachmentRoom> make_attachment_room();

inline constexpr std::size_t kMaxAttachmentBytes =
    wire::client_message_cap_bytes(wire::ClientMessageKind::SaveSessionFile);
// What one session's folder may hold: a session's own token may save files, and each is a file
// of the daemon's account in the daemon's data directory.
inline constexpr std::size_t kMaxSessionAttachments = 100;
inline constexpr std::uint64_t kMaxSessionAttachmentBytes = 100ull * 1024 * 1024;

// ASCII letters, digits, '-', '.', '_' kept, anything else one '_'; '.' then '_' trimmed from both
// ends; "attachment" when nothing is left.
std::string sanitize_attachment_name(std::string_view name);
// Creates the directory and a new file in it under the first free name ("a.txt", "a-2.txt", ...,
// else "<uuid>-a.txt"), exclusively, so two uploads never share a file; returns its path. A file
// the folder has no room for (counting the writes under way) throws AttachmentRefused.
std::filesystem::path write_session_attachment(AttachmentRoom& room, const std::filesystem::path& dir,
                                               const std::string& safe_name, const std::vector<std::uint8_t>& data);
// The same in `folder`, opened already (shown as `shown`), with files of mode `mode`: nothing on
// the way to it is looked up again, and no link in it is followed.
std::filesystem::path write_session_attachment(AttachmentRoom& room, const platform::BeneathDir& folder,
                                               const std::filesystem::path& shown, const std::string& safe_name,
                                               const std::vector<std::uint8_t>& data, mode_t mode);

class AttachmentRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The refusal of a file over the limit, answered before the request goes anywhere.
std::optional<wire::Answer<wire::ClientMessageKind::SaveSessionFile>> oversized_session_file(
    const Uuid& session_id, const std::string& request_id, std::size_t size);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SaveSessionFile>> save_session_file(
    SessionNeeds state, Uuid session_id, std::string request_id, std::string filename, std::vector<std::uint8_t> data);

}  // namespace velk::sessions
