/*
 * Packs output text behind a 25-byte binary header and unpacks it again. The client and peer
 * encoders differ only in the type byte and in which UUID they pass to the common encoder. On the
 * way in, the general decoder checks length alone; the peer decoder adds the type and UTF-8 checks
 * and copies the text out of the frame.
 */
#include "wire/output_frame.hpp"
#include "util/utf8.hpp"

namespace velk::wire {

std::string encode_output_frame(std::uint8_t type, const Uuid& id, std::uint64_t seq, std::string_view data) {
    std::string frame;
    frame.reserve(output_frame_header_size + data.size());
    frame += static_cast<char>(type);
    frame.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    // Highest byte first: a seq of 258 is written as six zero bytes, then 1, then 2.
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((seq >> shift) & 0xff);
    frame += data;
    return frame;
}

std::string encode_client_output_frame(const server_message::Output& output) {
    return encode_output_frame(client_output_frame_type, output.session_id, output.seq, output.data);
}

std::string encode_peer_output_frame(const peer_message::SessionOutput& output) {
    return encode_output_frame(peer_output_frame_type, output.subscriber_id, output.seq, output.data);
}

std::optional<OutputFrame> decode_output_frame(std::string_view frame) {
    // A frame of exactly 25 bytes is accepted and yields empty data.
    if (frame.size() < output_frame_header_size) return std::nullopt;
    OutputFrame out;
    out.type = static_cast<std::uint8_t>(frame[0]);
    for (std::size_t i = 0; i < out.id.bytes.size(); ++i) out.id.bytes[i] = static_cast<std::uint8_t>(frame[1 + i]);
    // Bytes 17 to 24 rebuild seq, which starts at 0; each step moves the earlier bytes up by eight
    // bits.
    for (std::size_t i = 17; i < output_frame_header_size; ++i)
        out.seq = (out.seq << 8) | static_cast<std::uint8_t>(frame[i]);
    out.data = frame.substr(output_frame_header_size);
    return out;
}

PeerBinaryFrame decode_peer_binary_frame(std::string_view frame) {
    PeerBinaryFrame result;
    auto decoded = decode_output_frame(frame);
    // The early return relies on the outcome starting as Ignored.
    if (!decoded || decoded->type != peer_output_frame_type) return result;
    if (!is_valid_utf8(decoded->data)) {
        result.outcome = PeerBinaryFrame::Outcome::NotUtf8;
        return result;
    }
    result.outcome = PeerBinaryFrame::Outcome::Output;
    result.output.subscriber_id = decoded->id;
    result.output.seq = decoded->seq;
    result.output.data = std::string(decoded->data);
    return result;
}

}  // namespace velk::wire
