#pragma once
// A session's output history: raw tails, rendered screens paged through a snapshot cache, and
// the text export.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {
struct AnswerRoom;
}

namespace velk::sessions {

struct SessionNeeds;

struct HistoryPaging {
    std::uint64_t total_rows = 0;
    std::uint64_t start_row = 0;
    std::uint64_t generation = 0;
};

// Chunks of at most 1000 lines and 65536 bytes of text; `more` on all but the last.
wire::Answer<wire::ClientMessageKind::GetSessionHistory> build_session_history_replies(
    const Uuid& session_id, std::uint64_t last_seq, const std::vector<std::string>& lines,
    const std::optional<HistoryPaging>& paging = std::nullopt);

std::vector<std::string> strip_resize_markers(const std::vector<std::string>& lines);
std::uint16_t history_columns(std::optional<std::uint16_t> client_cols, bool is_pty, std::uint16_t session_cols);

// `room`: the answer's room in its asker's budget (none: the asker has no budget), grown to what
// each answer turns out to hold before it is made; without room the answer is an error.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistory>> get_session_history(
    SessionNeeds state, Uuid session_id, std::optional<std::uint64_t> limit, std::optional<std::uint16_t> client_cols,
    std::optional<std::uint32_t> tail_rows, rpc::AnswerRoom* room = nullptr);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetSessionHistoryPage>> get_session_history_page(
    SessionNeeds state, Uuid session_id, std::optional<std::uint16_t> client_cols, std::uint64_t generation,
    std::uint64_t before_row, std::uint32_t max_rows, rpc::AnswerRoom* room = nullptr);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ExportSession>> export_session(
    SessionNeeds state, Uuid session_id, rpc::AnswerRoom* room = nullptr);

}  // namespace velk::sessions
