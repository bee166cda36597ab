#pragma once
// Binary WebSocket frames that carry session output without JSON: type byte, the 16 bytes of a
// UUID in the order of its text form, the sequence number as big-endian u64, then the text.
// The schema gives each its type byte (frame=): Output goes to clients (the UUID is the session),
// SessionOutput between peers (the UUID is the remote subscription).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"
#include "wire/peer_message.hpp"
#include "wire/server_message.hpp"

namespace velk::wire {

inline constexpr std::uint8_t client_output_frame_type = server_message::Output::frame_type;
inline constexpr std::uint8_t peer_output_frame_type = peer_message::SessionOutput::frame_type;
inline constexpr std::size_t output_frame_header_size = 25;

struct OutputFrame {
    std::uint8_t type = 0;
    Uuid id;
    std::uint64_t seq = 0;
    std::string_view data;  // points into the decoded frame
};

std::string encode_output_frame(std::uint8_t type, const Uuid& id, std::uint64_t seq, std::string_view data);
// The frame of one Output for a client connection (0x01).
std::string encode_client_output_frame(const server_message::Output& output);
// The frame of one SessionOutput on a peer link (0x02).
std::string encode_peer_output_frame(const peer_message::SessionOutput& output);

// Any frame of at least the header's length; the type byte is not checked.
std::optional<OutputFrame> decode_output_frame(std::string_view frame);

// What a binary frame on a peer link yields.
struct PeerBinaryFrame {
    enum class Outcome : std::uint8_t {
        Output,   // a SessionOutput in `output`
        NotUtf8,  // a 0x02 frame whose text is not UTF-8: dropped, worth a warning
        Ignored,  // too short or another type: no message
    };
    Outcome outcome = Outcome::Ignored;
    peer_message::SessionOutput output;
};
PeerBinaryFrame decode_peer_binary_frame(std::string_view frame);

}  // namespace velk::wire
