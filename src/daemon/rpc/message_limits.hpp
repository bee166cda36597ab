#pragma once
// How large a client message may be, by its kind, checked before it is decoded (and, on a
// WebSocket, as soon as the head of the message names its kind): a kind whose handler caps what
// it carries may be no larger than that cap as the wire carries it, so a 200 MiB upload of a
// kind capped at 25 MiB is refused unread instead of being held and decoded first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/client_message.hpp"

namespace velk::rpc {

// As the wire carries `bytes`: as base64, or as JSON text where one byte may take an escape of
// six, with room for the fields beside the capped one.
inline constexpr std::uint64_t kOtherFields = 64 * 1024;
constexpr std::uint64_t base64_message_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4 + kOtherFields; }
constexpr std::uint64_t text_message_size(std::uint64_t bytes) { return bytes * 6 + kOtherFields; }

// The caps of the kinds that have one: by default those the schema declares (max=).
class MessageLimits {
public:
    MessageLimits();
    // Caps that hold for some senders only, `whom` (as "for a session token"), which the refusal names.
    explicit MessageLimits(std::string whom) : whom_(std::move(whom)) {}

    void cap(wire::ClientMessage::Kind kind, std::uint64_t wire_bytes);

    // The largest message of kind `type` (its "type" text); nothing for a kind without a cap of
    // its own (the connection's message limit holds for it).
    std::optional<std::uint64_t> of(std::string_view type) const;
    // The limit of the message whose text begins with `head`, when the head names its kind.
    std::optional<std::uint64_t> of_head(std::string_view head) const;
    // The refusal of a message of `size` bytes and kind `type`; nothing when it is within its limit.
    std::optional<std::string> refusal(std::string_view type, std::uint64_t size) const;
    // The smallest cap of any kind (the largest number when none has one).
    std::uint64_t smallest() const;

private:
    std::string whom_;
    std::vector<std::pair<std::string_view, std::uint64_t>> caps_;
};

// The "type" a message text leads with ({"type":"…" after optional white space), as clients
// write it; nothing when the text does not begin so.
std::optional<std::string_view> leading_message_type(std::string_view text);
// The "type" member of the top-level object, wherever it stands; nothing when there is none.
std::optional<std::string_view> message_type(std::string_view text);
// That member's value as it stands in the text, a JSON string with its quotes and escapes;
// nothing when there is none or it is no string.
std::optional<std::string_view> message_type_token(std::string_view text);

}  // namespace velk::rpc
