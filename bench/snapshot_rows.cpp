// A peer's snapshot as the SSH and agent document rows of a member take it: the registered
// snapshot hooks run on a real data.sqlite3 that already holds every record the snapshot carries
// (what nearly every snapshot is: a link coming up repeats what this node holds), for N records
// of each kind (connections, credentials, documents, assets). The time is one whole apply.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/agent_docs/replication.hpp"
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/logging.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/db/database.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "replication/cluster_state.hpp"
#include "util/time.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace {

using namespace velk;
namespace asio = boost::asio;
namespace mu = wire::state_mutation;

void take(replication::ClusterState& state, wire::StateMutation change, SystemTime at) {
    state.apply_mutation(change, at);
}

// N records of each kind into the state and, through one unchanged snapshot, into the rows.
void fill(replication::ClusterState& state, int n, SystemTime at) {
    for (int i = 0; i < n; ++i) {
        const std::string name = "rec-" + std::to_string(i);
        wire::SshCredentialRecord k;
        k.id = Uuid::new_v4();
        k.name = name;
        k.kind = wire::SshCredentialKind::Key;
        k.secret_enc = std::string(400, 'k');
        k.created_at = k.updated_at = at;
        take(state, wire::StateMutation(mu::SshCredentialUpserted{k}), at);
        wire::SshConnectionRecord c;
        c.id = Uuid::new_v4();
        c.name = name;
        c.host = name + ".example.test";
        c.port = 22;
        c.username = "ops";
        c.auth_method = "saved_key";
        c.credential_id = k.id;
        c.created_at = c.updated_at = at;
        take(state, wire::StateMutation(mu::SshConnectionUpserted{c}), at);
        wire::AgentDocRecord d;
        d.id = Uuid::new_v4();
        d.scope = wire::AgentDocScope(wire::agent_doc_scope::User{});
        d.targets = {wire::AgentDocTarget{"claude", "CLAUDE.md", std::string(2000, 'd'), true}};
        d.created_at = d.updated_at = at;
        take(state, wire::StateMutation(mu::AgentDocUpserted{d}), at);
        wire::AgentAssetRecord a;
        a.id = Uuid::new_v4();
        a.scope = d.scope;
        a.kind = wire::AgentAssetKind::Skill;
        a.rel_path = "skills/" + name + ".md";
        a.content = std::string(2000, 'a');
        a.created_at = a.updated_at = at;
        take(state, wire::StateMutation(mu::AgentAssetUpserted{a}), at);
    }
}

void BM_UnchangedSnapshotApply(benchmark::State& bench) {
    log::set_filter(log::LogFilter::parse("warn"));
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto daemon = std::make_shared<rpc::DaemonState>(DaemonConfig{}, std::make_shared<ConfigFileRecords>(),
                                                     std::make_shared<std::atomic<bool>>(false));
    make_domain_parts(*daemon);
    daemon->database = db::Database::open(dir / "data.sqlite3");
    ReplicatedRecords records;
    ssh::register_ssh_replication(records, needs_from(daemon, ssh_needs));
    agent_docs::register_agent_doc_replication(records, needs_from(daemon, agent_doc_needs));
    replication::ClusterState now(Uuid::new_v4());
    fill(now, static_cast<int>(bench.range(0)), now_utc());
    const auto merged = std::make_shared<const wire::ReplicatedState>(now.copy());
    auto apply = [&] {
        // The state outlives each run here.
        const SnapshotMerge merge{merged, {std::shared_ptr<void>(), &now}, true};
        for (const auto& hook : records.snapshots()) {
            asio::io_context io;
            auto done = asio::co_spawn(io, hook(merge), asio::use_future);
            io.run();
            done.get();
        }
    };
    apply();  // the rows as a first snapshot leaves them
    for (auto _ : bench) apply();
    bench.SetItemsProcessed(bench.iterations() * bench.range(0) * 4);
    daemon.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnchangedSnapshotApply)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
