#pragma once
// A cluster of real daemons whose every node runs the stand-in agent as claude.
#include <filesystem>
#include <string>

#include "e2e/teams_fixture.hpp"
#include "support/cluster_fixture.hpp"

namespace velk::test::teams {

// `tools` must outlive the cluster: each node's config names the link made in it.
inline TestCluster::Options stand_in_cluster(const fs::path& tools, int nodes, std::string cluster_token) {
    const fs::path claude = tools / "bin" / "claude";
    fs::create_directories(claude.parent_path());
    fs::create_symlink(kStandIn, claude);
    TestCluster::Options o;
    o.nodes = nodes;
    o.token = kToken;
    o.cluster_token = std::move(cluster_token);
    o.unset_env.push_back("ANTHROPIC_API_KEY");
    o.extra_config = "claude_bin = " + toml_quoted(claude.string()) +
                     "\n[agents.claude]\nbin = " + toml_quoted(claude.string()) + "\n[models]\nopenrouter = false\n";
    return o;
}

}  // namespace velk::test::teams
