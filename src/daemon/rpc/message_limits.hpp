#pragma once
// How large a client message may be, by its kind, checked before it is decoded (and, on a
// WebSocket, as soon as the head of the message names its kind): a kind whose handler caps what
// it carries may be no larger than that cap as the wire carries it, so a 200 MiB upload of a
// kind capped at 25 MiB is refused unread instead of being held and decoded first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::rpc {

// The largest message of kind `type` (its "type" text); nothing for a kind without a cap of its
// own (the connection's message limit holds for it).
std::optional<std::uint64_t> message_limit(std::string_view type);

// The "type" a message text leads with ({"type":"…" after optional white space), as clients
// write it; nothing when the text does not begin so.
std::optional<std::string_view> leading_message_type(std::string_view text);
// The "type" member of the top-level object, wherever it stands; nothing when there is none.
std::optional<std::string_view> message_type(std::string_view text);

// The limit of the message whose text begins with `head`, when the head names its kind.
std::optional<std::uint64_t> head_message_limit(std::string_view head);

// The refusal of a message of `size` bytes and kind `type`; nothing when it is within its limit.
std::optional<std::string> oversize_refusal(std::string_view type, std::uint64_t size);

}  // namespace velk::rpc
