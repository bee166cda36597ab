/*
 * Writes and reads the text form of a terminal size change, and copies a parsed marker into the
 * boundary message together with the session and sequence number that the text does not carry.
 */
#include "wire/resize_marker.hpp"

namespace velk::wire {

std::string format_resize_marker(std::uint16_t cols, std::uint16_t rows, const std::optional<Uuid>& request_id) {
    // 80 columns and 24 rows without an id give "__VELK_RESIZE__:80x24".
    std::string out(resize_marker_prefix);
    out += std::to_string(cols);
    out += 'x';
    out += std::to_string(rows);
    if (request_id) {
        out += '@';
        out += request_id->to_string();
    }
    return out;
}

std::optional<ResizeMarker> parse_resize_marker(std::string_view chunk) {
    if (!is_resize_marker(chunk)) return std::nullopt;
    std::string_view rest = chunk.substr(resize_marker_prefix.size());
    ResizeMarker marker;
    // The id is cut off first, since the size parser accepts nothing after the rows.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        marker.request_id = Uuid::try_parse(rest.substr(at + 1));
        // An unreadable id refuses the whole marker; it is not treated as a marker without an id.
        if (!marker.request_id) return std::nullopt;
        rest = rest.substr(0, at);
    }
    auto size = parse_resize_size(rest);
    if (!size) return std::nullopt;
    marker.cols = size->cols;
    marker.rows = size->rows;
    return marker;
}

server_message::PtyResizeBoundary resize_boundary(const Uuid& session_id, std::uint64_t seq,
                                                  const ResizeMarker& marker) {
    server_message::PtyResizeBoundary b;
    b.session_id = session_id;
    b.seq = seq;
    b.cols = marker.cols;
    b.rows = marker.rows;
    b.request_id = marker.request_id;
    return b;
}

}  // namespace velk::wire
