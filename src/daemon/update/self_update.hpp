#pragma once
// Updating this node and its co-located CLI from a release manifest as one release unit, then
// restarting onto the new executable.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "daemon/rpc/reply_channel.hpp"
#include "daemon/update/update_needs.hpp"
#include "util/awaitable.hpp"

namespace velk::update {

// The connection that asked for an update: it is answered each acknowledgement as a reply (once
// its reply queue has room, waited for on `executor`), every other client is pushed it.
struct UpdateRequester {
    rpc::ReplyChannel<wire::server_message::DaemonUpdateAck> reply;
    boost::asio::any_io_executor executor;
};
using Requester = std::shared_ptr<const UpdateRequester>;

// Downloads, checks and stages the release, passes the rollback-backup gate and swaps the new
// executable in; on success the summary is returned and the restart follows half a second
// later. Throws velk::Error with the whole chain otherwise, the running executable untouched.
boost::asio::awaitable<std::string> daemon_self_update_from_url(UpdateNeeds daemon, std::string manifest_url,
                                                                std::optional<std::string> token,
                                                                bool refresh_artifacts);

// Runs one update and tells its DaemonUpdateAck (node_id as given) to the requester and every client.
boost::asio::awaitable<void> daemon_self_update_task(UpdateNeeds daemon, std::string manifest_url,
                                                     std::optional<std::string> token, bool refresh_artifacts,
                                                     std::optional<std::string> node_id, Requester requester);

void publish_update_ack(const UpdateNeeds& daemon, const Requester& requester, std::optional<std::string> node_id,
                        bool ok, std::string message);

}  // namespace velk::update
