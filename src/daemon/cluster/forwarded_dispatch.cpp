#include "daemon/cluster/forwarded_dispatch.hpp"

#include <algorithm>
#include <array>

namespace velk::cluster {

namespace {

using K = wire::ClientMessage::Kind;

// Connection-bound, cluster-wide or administrative requests: only a client's own node runs them.
constexpr std::array kRefused{
    K::Auth, K::Attach, K::Detach, K::OpenSession, K::CloseSession, K::ListSessions, K::ListChats, K::CreateChat,
    K::OpenChat, K::RenameChat, K::UpdateChatSettings, K::ListMcpServers, K::DeleteChat, K::SendChatMessage,
    K::ApproveChatPermissions, K::StopChat, K::AddChatAttachments, K::RemoveChatAttachments,
    K::GetChatAttachmentStatuses, K::GetChatDesignScreens, K::ReadChatContextFile, K::ListChatContext,
    K::ClusterStatus, K::TriggerSync, K::GetClusterConfig, K::ListDirectory, K::CreateDirectory,
    K::SetSessionAttention, K::RenameNode, K::UpdateClusterConfig, K::UploadDaemon, K::RemoveNode, K::InitCluster,
    K::UpdateNodeDaemon, K::GetRemoteUpdateSettings, K::SetRemoteUpdateSettings, K::GetClusterPreferences,
    K::SetClusterPreferences, K::DaemonSelfUpdateFromUrl, K::RelayDaemonSelfUpdateFromUrl,
    K::ClusterSelfUpdateFromUrl, K::RelayDaemonRestart, K::RelayEnableTls, K::RelayTunnelEnable, K::SubscribeOutput,
    K::UnsubscribeOutput, K::ListAgentModels, K::ListTeams, K::GetTeam, K::AdoptNode, K::DiscoverNodes,
    K::ListProcesses, K::GetLocalAddresses, K::ExportSession, K::UpdateNodeCommands, K::UpdateNodeDefaults,
    K::ListConnectedClients, K::GetAppLog, K::GetFrontendDiagnostics, K::AppLogResponse,
    K::FrontendDiagnosticsResponse, K::Keepalive, K::ListClientArtifacts, K::DownloadClientArtifact,
    K::WatchProjectFiles, K::UnwatchProjectFiles, K::ListAgentDocs, K::SaveAgentDoc, K::DeleteAgentDoc,
    K::ListAgentAssets, K::SaveAgentAsset, K::DeleteAgentAsset, K::Unknown,
};

}  // namespace

std::optional<std::string> forwarded_refusal(wire::ClientMessage::Kind kind) {
    if (kind == K::MoveTask || kind == K::AbortTaskMove) return std::string(kMoveStartsOnClient);
    if (std::find(kRefused.begin(), kRefused.end(), kind) != kRefused.end()) return std::string(kNotForwardable);
    return std::nullopt;
}

}  // namespace velk::cluster
