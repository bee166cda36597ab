#pragma once
// The kinds of lines in a chat transcript: user turns, reply endings, stream deltas, the
// line that closes an interrupted reply, and the shape of a transcript sent to a reloading client.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/session.hpp"

namespace velk::chats {

inline constexpr std::string_view kAgentStoppedNotice =
    "The agent process stopped before finishing this reply. Send the message again to retry it.";
inline constexpr std::string_view kStoppedNotice = "The response was stopped.";
inline constexpr std::string_view kSettingsChangedNotice =
    "Chat settings changed, so the agent restarted and this reply was interrupted. Send the message again to answer "
    "it under the new settings.";

// The line's "type" when it is a JSON object with a text "type".
std::optional<std::string> line_type(std::string_view line);
bool is_velk_user_line(std::string_view line);
bool is_stream_delta_line(std::string_view line);
bool is_stream_delta_type(std::string_view type);
bool is_turn_ending_type(wire::AgentProvider provider, std::string_view type);
// The "type" values that end a reply for the provider (one to three).
std::span<const std::string_view> turn_ending_types(wire::AgentProvider provider);
// Reading from the newest line: a user line before a reply ending.
bool chat_reply_in_progress(wire::AgentProvider provider, const std::vector<std::string>& lines);
// Reading from the newest line, user lines skipped: the agent's last word was that the
// conversation it was told to resume is gone.
bool last_reply_rejected_conversation(const std::vector<std::string>& lines);
// A provider-shaped reply ending that carries `message`.
std::string build_turn_interrupted_line(wire::AgentProvider provider, std::string_view message);
// The conversation id a line of the provider carries.
std::optional<std::string> line_provider_session_id(wire::AgentProvider provider, std::string_view line);

struct PastedFile {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
};
std::string build_user_line(std::int64_t at_ms, const std::vector<PastedFile>& files,
                            const std::vector<std::string>& linked_notes, const std::string& text);

// The transcript as a reloading client gets it: long tool results cut, stream deltas before the
// last result dropped, the newest lines within 2 MiB.
std::vector<std::string> trim_transcript_for_reload(const std::vector<std::string>& lines);

}  // namespace velk::chats
