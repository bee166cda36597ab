#pragma once
// The entries the request handlers use to start a self-update: each moves its values into a
// task of the daemon's scope on `executor` and returns at once; the outcome reaches the requester as
// DaemonUpdateAck replies and every other client as pushes.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "daemon/update/self_update.hpp"

namespace velk::update {

void spawn_daemon_self_update(const boost::asio::any_io_executor& executor, UpdateNeeds daemon,
                              std::string manifest_url, std::optional<std::string> token, bool refresh_artifacts,
                              Requester requester);

void spawn_cluster_self_update(const boost::asio::any_io_executor& executor, UpdateNeeds daemon,
                               std::optional<std::string> manifest_url, std::optional<std::string> token,
                               bool refresh_artifacts, Requester requester);

}  // namespace velk::update
