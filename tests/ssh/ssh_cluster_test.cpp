// SSH requests on a cluster member: what is recorded for the cluster, what is forwarded, and a
// change of the cluster SSH key. Real SQLite; the cluster is a recording stand-in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/db/database.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/router.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_replication.hpp"
#include "daemon/ssh/ssh_requests.hpp"
#include "daemon/ssh/ssh_vault.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "wire/client_message.hpp"
#include "wire/json_text.hpp"
#include "wire/messages.hpp"
#include "wire/state_mutation.hpp"

namespace velk::ssh {
namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace mu = wire::state_mutation;

class SshClusterTest : public ::testing::Test {
protected:
    SshClusterTest() {
        DaemonConfig config;
        config.ssh_secret_key = "old-key";
        state_ = velk::test::test_daemon_state(config);
        state_->database = db::Database::open(dir_.path() / "data.sqlite3");
        cluster_->own = cluster_->leader = Uuid::parse("80000000-0000-4000-8000-000000000000");
        state_->cluster = cluster_;
        state_->handlers = build_handler_table(make_daemon_modules(state_));
    }

    template <typename T>
    T run(asio::awaitable<T> work) {
        asio::io_context io;
        auto f = asio::co_spawn(io, std::move(work), asio::use_future);
        io.run();
        return f.get();
    }
    // Through the router, as a client's request: one naming another node goes there.
    std::vector<wire::ServerMessage> request(wire::ClientMessage m) {
        auto message = std::make_shared<wire::ClientMessage>(std::move(m));
        auto ctx = std::make_shared<rpc::ConnectionContext>();
        return run([](std::shared_ptr<rpc::DaemonState> s, std::shared_ptr<rpc::ConnectionContext> c,
                      std::shared_ptr<wire::ClientMessage> msg) -> asio::awaitable<std::vector<wire::ServerMessage>> {
            rpc::Call call{std::move(s), std::move(c), std::move(msg)};
            co_return co_await rpc::route_request(std::move(call));
        }(state_, ctx, message));
    }
    static wire::SshCredential credential() {
        wire::SshCredential c;
        c.id = Uuid::new_v4();
        c.name = "ops";
        c.kind = wire::SshCredentialKind::Key;
        c.created_at = c.updated_at = parse_rfc3339("2026-01-01T00:00:00Z");
        return c;
    }

    velk::test::TempDir dir_;
    std::shared_ptr<velk::test::FakeClusterLink> cluster_ = std::make_shared<velk::test::FakeClusterLink>();
    std::shared_ptr<rpc::DaemonState> state_;
};

TEST_F(SshClusterTest, ALocalSaveOrDeleteIsGossipedSealedAndAnnounced) {
    auto changed = ssh_needs(*state_).events->changed.subscribe();
    const auto before = now_utc();
    auto cred = credential();
    auto out = request(cm::SaveSshCredential{cred, std::string("KEY-TEXT"), std::string("phrase"), std::nullopt});
    ASSERT_EQ(out.size(), 1u);
    const auto* saved = out[0].get_if<sm::SshCredentialSaved>();
    ASSERT_TRUE(saved) << wire::debug_text(out[0]);
    EXPECT_EQ(saved->node_id, cluster_->own.to_string());
    EXPECT_EQ(saved->credential.node_id, cluster_->own);

    ASSERT_EQ(cluster_->mutations.size(), 1u);
    const auto* up = cluster_->mutations[0].get_if<mu::SshCredentialUpserted>();
    ASSERT_TRUE(up);
    EXPECT_EQ(decrypt_ssh_secret("old-key", up->record.secret_enc), "KEY-TEXT");
    EXPECT_GE(up->record.updated_at, before);
    EXPECT_EQ(wire::to_json_text(up->record).find("KEY-TEXT"), std::string::npos);
    EXPECT_EQ(changed.try_recv().status, RecvStatus::ok);

    request(cm::DeleteSshCredential{cred.id, std::nullopt});
    ASSERT_EQ(cluster_->mutations.size(), 2u);
    EXPECT_EQ(cluster_->mutations[1].get_if<mu::SshCredentialRemoved>()->id, cred.id);

    // A refused request changes nothing and tells nobody.
    auto blank = credential();
    blank.name = " \t";
    out = request(cm::SaveSshCredential{blank, std::string("x"), std::nullopt, std::nullopt});
    EXPECT_EQ(out[0].get_if<sm::SshError>()->message, "a credential name is required");
    EXPECT_EQ(cluster_->mutations.size(), 2u);
}

TEST_F(SshClusterTest, ARequestForAnotherNodeIsForwardedAndRelayed) {
    const Uuid other = Uuid::new_v4();
    cluster_->answer = [&](const auto&) {
        return R"([{"type":"ssh_connection_deleted","node_id":")" + other.to_string() +
               R"(","id":"00000000-0000-4000-8000-000000000009"}])";
    };
    auto out = request(cm::DeleteSshConnection{Uuid::parse("00000000-0000-4000-8000-000000000009"), other});
    ASSERT_EQ(cluster_->calls.size(), 1u);
    EXPECT_NE(cluster_->calls[0].payload.find(R"("node_id":null)"), std::string::npos) << cluster_->calls[0].payload;
    ASSERT_TRUE(out[0].get_if<sm::SshConnectionDeleted>());
    EXPECT_EQ(out[0].get_if<sm::SshConnectionDeleted>()->node_id, other.to_string());
    EXPECT_TRUE(cluster_->mutations.empty());

    cluster_->answer = [](const auto&) -> std::string { throw Error("peer disconnected before responding"); };
    out = request(cm::ListSshConnections{other});
    const auto* err = out[0].get_if<sm::SshError>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->node_id, other.to_string());
    EXPECT_EQ(err->message, "failed to reach peer node: peer disconnected before responding");
}

TEST_F(SshClusterTest, AnAdoptedKeyResealsTheVaultAndRepublishesIt) {
    auto cred = credential();
    db_save_ssh_credential(*state_->database, cred, "old-key", std::string("KEY"), std::nullopt);
    wire::SshConnection conn;
    conn.id = Uuid::new_v4();
    conn.name = "db";
    conn.host = "h";
    conn.username = "u";
    conn.auth = wire::ssh_auth_method::KeyFile{"/id", false};
    db_save_ssh_connection(*state_->database, conn, "old-key", std::nullopt, std::nullopt, std::string("pp"));
    auto changed = ssh_needs(*state_).events->changed.subscribe();

    DaemonConfig config = *state_->config->get();
    auto old = adopt_peer_ssh_key(config, cluster_->own, "lower-owner-key",
                                  Uuid::parse("00000000-0000-4000-8000-000000000001"));
    ASSERT_TRUE(old);
    run(reseal_and_republish_ssh_vault(ssh_needs(*state_), *old, "lower-owner-key"));

    auto resolved = db_load_ssh_connection_secrets(*state_->database, conn.id, "lower-owner-key");
    EXPECT_EQ(resolved->passphrase, "pp");
    ASSERT_EQ(cluster_->mutations.size(), 2u);
    const auto* c = cluster_->mutations[0].get_if<mu::SshCredentialUpserted>();
    ASSERT_TRUE(c);
    EXPECT_EQ(decrypt_ssh_secret("lower-owner-key", c->record.secret_enc), "KEY");
    EXPECT_TRUE(cluster_->mutations[1].get_if<mu::SshConnectionUpserted>());
    EXPECT_EQ(changed.try_recv().status, RecvStatus::ok);
}

}  // namespace
}  // namespace velk::ssh
