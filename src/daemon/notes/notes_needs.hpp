#pragma once
// What the notes requests, the peer settings server and the vault's loops reach of the daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class Runtime;
class SharedConfig;
class TaskScope;
}  // namespace velk

namespace velk::notes {

struct NotesChannels;

struct NotesNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "notes";
    std::shared_ptr<SharedConfig> config;
    // Where the S3 transfers a request starts run on after its answer.
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<NotesChannels> channels;
    // Saved settings go to the other members through it.
    std::shared_ptr<ClusterLink> cluster;
    // Where the vault's S3 transfers run their I/O; none once the run's runtimes stopped.
    Runtime* transfer_runtime = nullptr;
};

}  // namespace velk::notes
