// Every peer message has its delivery class, by wire tag.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daemon/cluster/transport/send_class.hpp"

namespace velk::cluster {
namespace {

// Walks the wire message kinds by number, turns each into its tag and checks that send_class files
// it as the two hand-written tag lists say. A tag in neither list is expected to be awaitable, so
// a kind left out of both can still match in the loop. The totals at the end cover that gap: they
// change when a kind is added within the range, and have to be updated together with the lists.
TEST(PeerSendClass, EveryMessageKindHasItsClass) {
    const std::set<std::string> critical = {"peer_hello",
                                            "peer_hello_ack",
                                            "state_snapshot",
                                            "session_update",
                                            "session_removed",
                                            "project_upserted",
                                            "project_deleted",
                                            "ssh_connection_upserted",
                                            "ssh_connection_removed",
                                            "ssh_credential_upserted",
                                            "ssh_credential_removed",
                                            "agent_doc_upserted",
                                            "agent_doc_removed",
                                            "agent_asset_upserted",
                                            "agent_asset_removed",
                                            "chat_upserted",
                                            "chat_line_appended",
                                            "chat_workspace_updated",
                                            "chat_removed",
                                            "team_upserted",
                                            "team_removed",
                                            "peer_send_pty_input",
                                            "forward_mutation",
                                            "peer_node_defaults_announce"};
    const std::set<std::string> lossy = {
        "peer_display_name_update", "peer_task_upserted",        "peer_task_removed",
        "peer_task_run_updated",    "peer_agent_idle",           "session_output",
        "project_files_changed",    "peer_session_resized",      "peer_node_commands_announce",
        "peer_metrics_announce",    "peer_cli_version_announce", "session_ownership_announce"};
    // Indexed by the numeric value of SendClass, so its values must stay within 0 to 2; a fourth
    // class needs a larger array.
    int counted[3] = {0, 0, 0};
    // SetTunnelEnabledAck has to remain the last kind: one placed after it would never be visited,
    // and the totals would not notice.
    for (int k = 0; k <= static_cast<int>(wire::PeerMessageKind::SetTunnelEnabledAck); ++k) {
        const auto kind = static_cast<wire::PeerMessageKind>(k);
        const std::string tag(wire::peer_message_tag(kind));
        const SendClass expected = critical.contains(tag) ? SendClass::critical
                                   : lossy.contains(tag)  ? SendClass::lossy
                                                          : SendClass::awaitable;
        // Not fatal, so one run names every misfiled tag.
        EXPECT_EQ(send_class(kind), expected) << tag;
        ++counted[static_cast<int>(send_class(kind))];
    }
    // With 24 critical and 12 lossy, the range holds 62 kinds; a new one that falls through to
    // awaitable makes this 27.
    EXPECT_EQ(counted[static_cast<int>(SendClass::awaitable)], 26);
    EXPECT_EQ(counted[static_cast<int>(SendClass::critical)], 24);
    EXPECT_EQ(counted[static_cast<int>(SendClass::lossy)], 12);
}

}  // namespace
}  // namespace velk::cluster
