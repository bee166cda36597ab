/*
 * Sorts a message kind into one of three send classes by a fixed switch, keeping no state and
 * never looking at the message's content. Two groups are listed by name and the rest fall to the
 * default.
 */
#include "daemon/cluster/transport/send_class.hpp"

namespace velk::cluster {

SendClass send_class(wire::PeerMessageKind kind) {
    using K = wire::PeerMessageKind;
    // A kind in neither list, a newly added one included, comes out awaitable, and the default
    // label keeps the compiler's usual warning about unhandled enumerators quiet. SessionUpserted
    // gives critical, SessionOutput lossy.
    switch (kind) {
        case K::PeerHello:
        case K::PeerHelloAck:
        case K::StateSnapshot:
        case K::SessionUpserted:
        case K::SessionRemoved:
        case K::ProjectUpserted:
        case K::ProjectDeleted:
        case K::SshConnectionUpserted:
        case K::SshConnectionRemoved:
        case K::SshCredentialUpserted:
        case K::SshCredentialRemoved:
        case K::AgentDocUpserted:
        case K::AgentDocRemoved:
        case K::AgentAssetUpserted:
        case K::AgentAssetRemoved:
        case K::ChatUpserted:
        case K::ChatLineAppended:
        case K::ChatWorkspaceUpdated:
        case K::ChatRemoved:
        case K::TeamUpserted:
        case K::TeamRemoved:
        case K::PeerSendPtyInput:
        case K::ForwardMutation:
        case K::PeerNodeDefaultsAnnounce:
            return SendClass::critical;
        case K::PeerDisplayNameUpdate:
        case K::PeerTaskUpserted:
        case K::PeerTaskRemoved:
        case K::PeerTaskRunUpdated:
        case K::PeerAgentIdle:
        case K::SessionOutput:
        case K::ProjectFilesChanged:
        case K::PeerSessionResized:
        case K::PeerNodeCommandsAnnounce:
        case K::PeerMetricsAnnounce:
        case K::PeerCliVersionAnnounce:
        case K::SessionOwnershipAnnounce:
            return SendClass::lossy;
        default:
            return SendClass::awaitable;
    }
}

}  // namespace velk::cluster
