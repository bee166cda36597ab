#pragma once
// The local halves of the session requests: each takes the decoded fields, acts on this node's
// session table and returns the replies for the requester (possibly none). The router has
// already decided that the request runs here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::sessions {

struct SessionNeeds;

class SessionManager;

// `client_name` and `connection_id` name the client that asked, for the log.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::NewSession>> new_session(
    SessionNeeds state, wire::client_message::NewSession request, std::optional<std::string> default_session_user,
    std::optional<std::string> client_name = std::nullopt, std::string connection_id = {});
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenTerminal>> open_terminal(
    SessionNeeds state, wire::client_message::OpenTerminal request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptSession>> adopt_session(
    SessionNeeds state, wire::client_message::AdoptSession request, bool write_audit);
// The dispatcher's form: the client path, audited.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptSession>> adopt_session(
    SessionNeeds state, wire::client_message::AdoptSession request);
// Kills it here; `audited` records the kill in the audit log (a client's own request).
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::KillSession>> kill_session(SessionNeeds state,
                                                                                        Uuid session_id, bool audited);
// Throws rpc::NotHere while the session is not in this node's table.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ClaimSession>> claim_session(
    SessionNeeds state, Uuid session_id, std::string client_name, std::string connection_id,
    std::vector<std::string> reclaim_ids, bool force);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ResizePty>> handle_resize_pty(
    SessionNeeds state, Uuid session_id, Uuid request_id, std::uint16_t rows, std::uint16_t cols,
    std::string connection_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendInput>> send_input(SessionNeeds state, Uuid session_id,
                                                                                    std::string input,
                                                                                    std::string connection_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SendPtyInput>> send_pty_input(SessionNeeds state,
                                                                                           Uuid session_id,
                                                                                           std::string data,
                                                                                           std::string connection_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameSession>> rename_session(SessionNeeds state,
                                                                                            Uuid session_id,
                                                                                            std::string name);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TagSession>> tag_session(SessionNeeds state,
                                                                                      Uuid session_id,
                                                                                      std::vector<std::string> tags);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetSessionAttention>> set_session_attention(
    SessionNeeds state, Uuid session_id, bool waiting, std::optional<std::string> reason,
    std::optional<std::string> prompt);
// The session list: this node's listed sessions in the table's order, then those only the
// cluster's state lists, each with the node that runs it (in a cluster).
std::vector<wire::SessionInfo> session_list(const SessionManager& manager);
wire::server_message::SessionList session_list_reply(const SessionManager& manager);
// The same list as the text of its SessionList message, written from one record at a time: at
// thousands of sessions, copying every record out and then encoding the copies took most of a
// listing.
std::string session_list_text(const SessionManager& manager, std::size_t size = 0);

// "session is read-only for this connection" and friends, with every cause.
std::string error_text(const std::exception& e);

// The message of a run-as user whose wrapper ended at once.
std::string run_as_failure_message(const std::string& user, const std::string& host, const std::string& output);

}  // namespace velk::sessions
