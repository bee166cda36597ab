#include "daemon/rpc/request_lanes.hpp"

namespace velk::rpc {

using K = wire::ClientMessage::Kind;

Lane lane_of(K kind) {
    switch (kind) {
        case K::Auth: case K::Keepalive: case K::WatchProjectFiles: case K::UnwatchProjectFiles:
            return Lane::connection;
        case K::Attach: case K::Detach: case K::OpenSession: case K::CloseSession: case K::SubscribeOutput:
        case K::UnsubscribeOutput:
            return Lane::stream;
        case K::SendInput: case K::SendPtyInput: case K::ResizePty: case K::ClaimSession:
            return Lane::input;
        case K::NewSession:
            return Lane::own_task;
        case K::KillSession: case K::RenameSession: case K::TagSession: case K::SetSessionAttention:
        case K::GetSessionHistory: case K::GetSessionHistoryPage: case K::ExportSession: case K::SaveSessionFile:
            return Lane::offloop;
        default:
            return Lane::request;
    }
}

bool admitted_in_adoption_mode(K kind) {
    return kind == K::Auth || kind == K::ClusterStatus || kind == K::GetClusterConfig || kind == K::InitCluster ||
           kind == K::DiscoverNodes;
}

}  // namespace velk::rpc
