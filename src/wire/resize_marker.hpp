#pragma once
// The resize marker: an output chunk of its own that records a terminal size change inside a
// session's output stream, "__VELK_RESIZE__:" cols "x" rows, then "@" and the request id when a
// ResizePty asked for it. Connections turn it into a PtyResizeBoundary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"
#include "wire/resize_marker_size.hpp"
#include "wire/server_message.hpp"

namespace velk::wire {

struct ResizeMarker {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<Uuid> request_id;
};

std::string format_resize_marker(std::uint16_t cols, std::uint16_t rows, const std::optional<Uuid>& request_id);

// nullopt for a chunk that is no marker or that does not read correctly (such a chunk is neither
// output nor boundary).
std::optional<ResizeMarker> parse_resize_marker(std::string_view chunk);

// The boundary a marker chunk numbered `seq` becomes.
server_message::PtyResizeBoundary resize_boundary(const Uuid& session_id, std::uint64_t seq,
                                                  const ResizeMarker& marker);

}  // namespace velk::wire
