#include "daemon/ssh/ssh_module.hpp"

#include "daemon/config/config_paths.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/ssh/peer_ssh_key_sync.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "daemon/ssh/ssh_requests.hpp"
#include "daemon/ssh/ssh_secret_files.hpp"

namespace velk::ssh {

namespace {

namespace asio = boost::asio;

// Changed records: the client is sent both lists as they are now.
asio::awaitable<rpc::PushOutcome> push_ssh_lists(NeedsOf<SshNeeds> needs, Lasting<rpc::PushConnection> conn,
                                                 RecvResult<Signal> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "ssh_changed broadcast lagged")) co_return *o;
    auto daemon = needs.if_running();
    if (!daemon) co_return rpc::PushOutcome::end;
    auto lists = co_await ssh_lists_for_push(std::make_shared<SshNeeds>(std::move(*daemon)));
    for (const auto& message : lists)
        if (conn->send(message)) co_return rpc::PushOutcome::end;
    co_return rpc::PushOutcome::next;
}

class SshModule final : public DaemonModule {
public:
    explicit SshModule(NeedsOf<SshNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "ssh"; }

    void register_replication(ReplicatedRecords& records) override { register_ssh_replication(records, needs_); }

    void register_peer_servers(PeerServers& servers) override { register_peer_ssh_key_sync(servers, needs_); }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        pushes.add<Signal>(needs_().events->changed,
                           [needs = needs_](Lasting<rpc::PushConnection> conn, RecvResult<Signal> r) {
                               return push_ssh_lists(needs, conn, r);
                           });
    }

    void register_handlers(rpc::HandlerTable& table) override { register_ssh_handlers(table, needs_, tasks_); }

    asio::awaitable<void> start() override {
        co_await run_blocking(clear_left_secrets);
        co_await ensure_ssh_secret_key(std::make_shared<SshNeeds>(needs_()));
    }

    // The sessions end with the daemon; what they held on disk goes with them.
    void stop() override {
        tasks_->close();
        clear_left_secrets();
    }

    asio::awaitable<void> wait_stopped() override {
        const bool ended = co_await tasks_->join_for(std::chrono::seconds(5));
        if (!ended) tasks_->cancel();
    }

private:
    NeedsOf<SshNeeds> needs_;
    // The connections' secret removals, each waiting for its session to end.
    std::shared_ptr<TaskScope> tasks_ = std::make_shared<TaskScope>();

    static void clear_left_secrets() {
        try {
            clear_ssh_secrets(ensure_data_dir());
        } catch (const std::exception&) {
        }
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_ssh_module(NeedsOf<SshNeeds> needs) { return std::make_unique<SshModule>(needs); }

}  // namespace velk::ssh
