#pragma once
// Small steps that handlers of other subsystems run over a collection. The record types belong
// to those subsystems, so the steps that touch them are templates over the fields they use.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/uuid.hpp"

namespace velk {

// The private (RFC 1918) IPv4 addresses among the adapter addresses, each once, in order of
// first occurrence; loopback, link-local and IPv6 addresses never pass.
std::vector<boost::asio::ip::address_v4> subnet_scan_addresses(std::vector<boost::asio::ip::address> addresses);

// The base arguments, then "--model" and the model when given, then the extra arguments.
std::vector<std::string> agent_launch_args(const std::vector<std::string>& base,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::vector<std::string>>& extra);

// Same length and equal bytes after folding ASCII capitals only.
bool os_user_name_matches(std::string_view a, std::string_view b);

// The path with links and relative parts resolved, or the path unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);
// Equal by components: repeated or trailing separators do not count, letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One reply per chunk; all but the last say more follow. `make(lines, more)` builds a reply.
template <typename Reply, typename Make>
std::vector<Reply> session_history_messages(std::vector<std::vector<std::string>> chunks, Make&& make) {
    std::vector<Reply> replies;
    replies.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        replies.push_back(make(std::move(chunks[i]), i + 1 != chunks.size()));
    }
    return replies;
}

// Loads every chat of `ids` in order, all or nothing: a chat that is gone ends the collection
// with "chat {id} disappeared while loading records"; a loader error ends it as it is.
template <typename Record>
std::vector<Record> load_chat_records(std::vector<Uuid> ids,
                                      const std::function<std::optional<Record>(const Uuid&)>& load_one) {
    std::vector<Record> records;
    records.reserve(ids.size());
    for (const auto& id : ids) {
        std::optional<Record> record = load_one(id);
        if (!record) throw Error("chat " + id.to_string() + " disappeared while loading records");
        records.push_back(std::move(*record));
    }
    return records;
}

// Stamps every credential's `node_id` with the answering node's id, or unsets it when the text
// ("standalone") is no UUID.
template <typename Credential>
std::vector<Credential> credentials_with_node_id(std::vector<Credential> credentials, const std::string& node_id) {
    std::optional<Uuid> id;
    try {
        id = Uuid::parse(node_id);
    } catch (const Error&) {
    }
    for (auto& c : credentials) c.node_id = id;
    return credentials;
}

// The first account whose `username` matches `name` with ASCII letter case folded.
template <typename Account>
std::optional<Account> find_os_user(std::vector<Account> accounts, std::string_view name) {
    for (auto& a : accounts) {
        if (os_user_name_matches(a.username, name)) return std::move(a);
    }
    return std::nullopt;
}

// Stored worktree rows keyed by the canonical form of their `path`; a later row replaces an
// earlier one with the same key.
template <typename Row>
std::unordered_map<std::string, Row> worktree_rows_by_path(std::vector<Row> rows) {
    std::unordered_map<std::string, Row> map;
    map.reserve(rows.size());
    for (auto& row : rows) {
        std::string key = canonical_or_same(row.path).string();
        map.insert_or_assign(std::move(key), std::move(row));
    }
    return map;
}

// The first listed worktree whose canonical path equals `target` (already canonical).
template <typename Listed>
std::optional<Listed> find_listed_worktree(std::vector<Listed> listed, const std::filesystem::path& target) {
    for (auto& w : listed) {
        if (same_path(canonical_or_same(w.path), target)) return std::move(w);
    }
    return std::nullopt;
}

}  // namespace velk
