#pragma once
// The outcome of the last fetches of an attachment of another node, kept as "state.json" in the
// attachment's cache directory.
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace velk::chats {

struct FetchState {
    std::optional<SystemTime> last_ok_at;   // when the last successful fetch finished
    std::optional<std::string> last_error;  // why the most recent fetch failed, when it did
};

// An object with both keys (null when absent), in this order.
std::string encode_fetch_state(const FetchState& state);
// The object (other keys skipped) or an array of at most the two fields in order; a missing or
// null field is absent. Text that is not such a record reads as the empty record.
FetchState decode_fetch_state(std::string_view text);

}  // namespace velk::chats
