#include "daemon/cluster/answer_bytes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "daemon/core/runtime.hpp"
#include "daemon/host/file_io.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_lookups.hpp"

namespace velk::cluster {

namespace cm = wire::client_message;

namespace {

// What a reply carries beside its content: its type, the node, the path, a hash.
constexpr std::size_t kEnvelope = 1024;
// A refusal or an error: small.
constexpr std::size_t kRefusal = 1024;

std::size_t base64(std::size_t n) { return (n + 2) / 3 * 4; }

// The size of the file `path` names, on the blocking pool; nothing when it names none.
boost::asio::awaitable<std::optional<std::size_t>> file_size(std::string path) {
    auto look = [path = std::move(path)]() -> std::optional<std::size_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::size_t>(st.st_size);
    };
    co_return co_await run_blocking(std::move(look));
}

// What the session's lines in memory take.
std::optional<std::size_t> held_lines(const sessions::SessionLookups& lookups, const Uuid& id) {
    try {
        const auto session = lookups.get_session(id);
        const auto& history = session->line_history();
        if (!history) return std::nullopt;
        return history->read(
            [](const sessions::CapturedLines& held) { return static_cast<std::size_t>(held.chunk_bytes); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

boost::asio::awaitable<std::optional<AnswerSize>> forwarded_answer_bytes(
    std::shared_ptr<const sessions::SessionLookups> lookups, wire::ClientMessage request) {
    if (const auto* read = request.get_if<cm::FsReadBinary>()) {
        const auto size = co_await file_size(read->path);
        if (!size) co_return AnswerSize{kRefusal};
        if (*size > host::kBinaryLimit) co_return AnswerSize{kRefusal};
        co_return AnswerSize{base64(*size) + kEnvelope};
    }
    if (const auto* read = request.get_if<cm::FsReadText>()) {
        const auto size = co_await file_size(read->path);
        if (!size || *size > host::kTextLimit) co_return AnswerSize{kRefusal};
        // Its escapes may take as much again.
        co_return AnswerSize{2 * *size + kEnvelope};
    }
    if (const auto* read = request.get_if<cm::FsReadChunk>()) {
        const auto size = co_await file_size(read->path);
        if (!size || read->offset >= *size) co_return AnswerSize{kRefusal};
        const auto len = std::min<std::uint64_t>({read->len, *size - read->offset, host::kChunkLimit});
        co_return AnswerSize{base64(static_cast<std::size_t>(len)) + kEnvelope};
    }
    if (!lookups) co_return std::nullopt;
    std::optional<Uuid> session;
    if (const auto* history = request.get_if<cm::GetSessionHistory>();
        history && !history->limit && !history->tail_rows)
        session = history->session_id;
    if (const auto* x = request.get_if<cm::ExportSession>()) session = x->session_id;
    if (!session) co_return std::nullopt;
    const auto held = held_lines(*lookups, *session);
    if (!held) co_return std::nullopt;
    // Each line's escapes may take as much again.
    co_return AnswerSize{2 * *held + kEnvelope, true};
}

}  // namespace velk::cluster
