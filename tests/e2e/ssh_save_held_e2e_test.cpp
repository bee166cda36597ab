// An SSH connection and a credential edited on A while a peer's snapshot is applied there: the
// saves wait once their rows are written, before the cluster is told (a seam of the test build),
// and B restarts meanwhile, so A stores B's snapshot, which holds the records as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class SshSaveHeldE2e : public ::testing::Test {
protected:
    void SetUp() override {
        release();
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        // One vault key from the start: a node that adopts its peer's key publishes its records
        // again, and such a copy from B would also be stored over A's held save.
        o.extra_config = "ssh_secret_key = \"shared-vault-key\"\n";
        o.binary = VELKD_TESTING_BINARY;
        o.env["VELKD_TEST_SSH_SAVE_WAITS_FOR"] = release_.string();
        cluster_ = std::make_unique<TestCluster>(o);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override { fs::remove(release_); }
    void release() { std::ofstream(release_).put('\n'); }

    // Sends the saves of both records named `name` on node 0, each on a client of its own.
    void save(const std::string& name) {
        auto connection = ssh_connection(name);
        connection.id = connection_;
        connection_saver_ = cluster_->typed_client(0);
        connection_saver_->send(cm::SaveSshConnection{connection});
        cm::SaveSshCredential credential;
        credential.credential.id = credential_;
        credential.credential.name = name;
        credential.credential.kind = wire::SshCredentialKind::Password;
        credential.credential.created_at = credential.credential.updated_at = connection.created_at;
        credential.secret = "hunter22";
        credential_saver_ = cluster_->typed_client(0);
        credential_saver_->send(credential);
    }
    bool answered() {
        return connection_saver_->next<sm::SshConnectionSaved>({}, 30s).has_value() &&
               credential_saver_->next<sm::SshCredentialSaved>({}, 30s).has_value();
    }
    // The names node i lists the connection and the credential under ("-" for none).
    std::string names_on(int i) {
        std::string connection = "-", credential = "-";
        auto c = cluster_->typed_client(i);
        c->send(request(wire::ClientMessage::Kind::ListSshConnections));
        if (auto list = c->next<sm::SshConnections>({}, 20s))
            for (const auto& r : list->connections)
                if (r.id == connection_) connection = r.name;
        c->send(request(wire::ClientMessage::Kind::ListSshCredentials));
        if (auto list = c->next<sm::SshCredentials>({}, 20s))
            for (const auto& r : list->credentials)
                if (r.id == credential_) credential = r.name;
        return connection + "/" + credential;
    }

    const fs::path release_ = fs::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
    const Uuid connection_ = Uuid::new_v4(), credential_ = Uuid::new_v4();
    std::unique_ptr<TestCluster> cluster_;
    std::unique_ptr<TypedClient> connection_saver_, credential_saver_;
};

// Both nodes end with the edit A answered as saved: before, A read the saved row back for the
// cluster after the snapshot had put the older copy in it, and told every node that copy.
TEST_F(SshSaveHeldE2e, AnEditSavedWhileASnapshotIsAppliedIsWhatTheClusterKeeps) {
    save("before");
    ASSERT_TRUE(answered());
    ASSERT_TRUE(wait_until([&] { return names_on(1) == "before/before"; }, 30s)) << names_on(1);

    fs::remove(release_);
    save("edited");
    ASSERT_TRUE(wait_until([&] { return names_on(0) == "edited/edited"; }, 30s)) << names_on(0);
    cluster_->stop(1);
    cluster_->start(1);
    ASSERT_TRUE(cluster_->wait_healthy(1));
    // A stored B's snapshot over the saved rows.
    ASSERT_TRUE(wait_until([&] { return names_on(0) == "before/before"; }, 60s)) << names_on(0);
    release();
    ASSERT_TRUE(answered());

    EXPECT_TRUE(wait_until([&] { return names_on(0) == "edited/edited" && names_on(1) == "edited/edited"; }, 30s))
        << "A lists " << names_on(0) << ", B lists " << names_on(1);
}

}  // namespace
}  // namespace velk::test
