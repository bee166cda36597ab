// A real velkd and a real sshd on loopback: saved connections and credentials over /ws, their
// sealed secrets in data.sqlite3, and a saved connection opened as a terminal session.
#include <gtest/gtest.h>

#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "support/daemon_fixture.hpp"
#include "support/sshd_server.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "daemon/db/database.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// A secret made up for this run: nothing of it lives in the code.
std::string random_secret(const std::string& label) {
    std::random_device rd;
    std::string out = label + "-";
    for (int i = 0; i < 24; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    return out;
}

std::string new_id() {
    std::random_device rd;
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%04x%08x", rd(), rd() & 0xffff, rd() & 0xfff, rd() & 0xfff,
                  rd() & 0xffff, rd());
    return buf;
}

std::string connection_json(const std::string& id, const std::string& name, const std::string& host, int port,
                            const std::string& user, const std::string& auth, const std::string& extra_args = "[]") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","host":")" + host + R"(","port":)" +
           std::to_string(port) + R"(,"username":")" + user + R"(","auth":)" + auth + R"(,"extra_args":)" +
           extra_args + R"(,"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})";
}

std::string credential_json(const std::string& id, const std::string& name, const std::string& kind) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":")" + kind +
           R"(","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})";
}

class SshE2e : public DaemonTest {
protected:
    void SetUp() override { start(); }
    // A real sshd (that also takes `password_user`'s password, when given) and the daemon.
    void start(const std::string& password_user = "") {
        sshd_ = std::make_unique<SshdServer>(dir_.path(), password_user);
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_daemon(options);
    }
    // The daemon stops before the server it may hold connections to.
    void TearDown() override {
        DaemonTest::TearDown();
        if (HasFailure()) std::fprintf(stderr, "sshd log:\n%s\n", sshd_ ? sshd_->log_text().c_str() : "");
        daemon.reset();
        sshd_.reset();
    }

    std::unique_ptr<WsTestClient> connect() { return std::make_unique<WsTestClient>(daemon->port(), kTestToken); }

    // Sends `request` and returns the reply of type `type`, or the ssh_error that came instead.
    // Replies name the node ("standalone"); the lists pushed after each change name none ("").
    std::string ask(WsTestClient& c, const std::string& request, const std::string& type) {
        c.send_text(request);
        auto reply = c.next([&](const WsFrame& f) {
            auto t = json_field(f.data, "type");
            return !f.binary && (t == type || t == "ssh_error" || t == "error") && json_field(f.data, "node_id") != "";
        });
        EXPECT_TRUE(reply) << "no reply to " << request;
        return reply ? reply->data : std::string();
    }

    std::string save_connection(WsTestClient& c, const std::string& connection, const std::string& secrets = "") {
        return ask(c, R"({"type":"save_ssh_connection","connection":)" + connection + secrets + "}",
                   "ssh_connection_saved");
    }

    std::string connect_ssh(WsTestClient& c, const std::string& id) {
        return ask(c, R"({"type":"connect_ssh","id":")" + id + R"("})", "ssh_connected");
    }

    bool output_contains(WsTestClient& c, const std::string& session, const std::string& needle) {
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            auto f = c.next([&](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
            if (!f) continue;
            auto out = parse_output_frame(*f);
            if (!out || out->session_id != session) continue;
            seen += out->bytes;
            if (seen.find(needle) != std::string::npos) return true;
        }
        ADD_FAILURE() << "output so far: " << seen;
        return false;
    }

    // The database file and its write-ahead log, as bytes.
    std::string stored_bytes() {
        std::string all;
        for (const char* name : {"data.sqlite3", "data.sqlite3-wal"}) {
            fs::path p = daemon->data_dir() / name;
            if (fs::exists(p)) all += read_file(p);
        }
        return all;
    }

    void restart() {
        ASSERT_TRUE(daemon->stop());
        restart_daemon();
    }

    // The server's files, and the test's own.
    TempDir dir_;
    std::unique_ptr<SshdServer> sshd_;
};

TEST_F(SshE2e, KeyFileConnectionOpensATerminalOnTheServer) {
    if (!sshd_->unavailable().empty()) GTEST_SKIP() << sshd_->unavailable();
    auto c = connect();
    const std::string id = new_id();
    const std::string extra = R"(["-F","/dev/null","-o","BatchMode=yes","-o","UserKnownHostsFile=)" +
                              sshd_->known_hosts().string() + R"("])";
    auto saved = save_connection(
        *c, connection_json(id, "loopback", "127.0.0.1", sshd_->port(), sshd_->user(),
                            R"({"method":"key_file","key_path":")" + sshd_->client_key().string() + R"("})", extra));
    ASSERT_EQ(json_field(saved, "type"), "ssh_connection_saved") << saved;
    EXPECT_EQ(json_field(saved, "node_id"), "standalone");

    auto connected = connect_ssh(*c, id);
    ASSERT_EQ(json_field(connected, "type"), "ssh_connected") << connected;
    const std::string session = json_field(connected, "session_id").value_or("");
    ASSERT_EQ(session.size(), 36u);
    auto created = c->next_of_type("session_created");
    ASSERT_TRUE(created);
    EXPECT_NE(created->find(R"("command":"ssh")"), std::string::npos) << *created;

    c->send_text(R"({"type":"subscribe_output","session_id":")" + session + R"(","from_seq":0})");
    ASSERT_TRUE(c->next_of_type("attached"));
    c->send_text(R"({"type":"claim_session","session_id":")" + session +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(c->next_of_type("session_updated"));
    // SSH_CONNECTION is set by the server: "client-ip client-port server-ip server-port".
    c->send_text(R"({"type":"send_pty_input","session_id":")" + session +
                 R"(","data":"echo conn=[$SSH_CONNECTION]\n"})");
    EXPECT_TRUE(output_contains(*c, session, " 127.0.0.1 " + std::to_string(sshd_->port()) + "]"));
}

// A JSON string of `s` (the stored key's line breaks, for one).
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '\n') out += "\\n";
        else if (ch == '"' || ch == '\\') out += std::string("\\") + ch;
        else out += ch;
    }
    return out + "\"";
}

int sh(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What every process of the machine shows of itself: its command line and its environment.
std::string all_process_texts() {
    std::string all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* part : {"cmdline", "environ"}) {
            std::ifstream in(entry.path() / part, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    return all;
}

// A real sshd that also takes the password of an account made for the test.
class SshStoredSecretsE2e : public SshE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account with a password";
        user_ = "velkssh" + std::to_string(::getpid());
        ASSERT_EQ(sh("useradd -M -s /bin/sh " + user_ + " >/dev/null 2>&1"), 0);
        created_ = true;
        password_ = random_secret("pw");
        // On standard input: no password on a command line, not even the test's.
        FILE* chpasswd = ::popen("chpasswd", "w");
        ASSERT_TRUE(chpasswd);
        std::fprintf(chpasswd, "%s:%s\n", user_.c_str(), password_.c_str());
        ASSERT_EQ(::pclose(chpasswd), 0);
        start(user_);
    }
    void TearDown() override {
        SshE2e::TearDown();
        if (created_) EXPECT_TRUE(wait_until([&] { return sh("userdel " + user_ + " >/dev/null 2>&1") == 0; }));
    }
    std::string user_;
    std::string password_;
    bool created_ = false;
};

// Stored keys, keys and passwords of saved credentials, passphrases and passwords all open a
// session that runs a command; the secrets lie on disk only beside the running session, in
// private files, and never show on a command line, in an environment or in the log.
TEST_F(SshStoredSecretsE2e, StoredKeysAndPasswordsOpenSessionsWithoutShowingThem) {
    if (!sshd_->unavailable().empty()) GTEST_SKIP() << sshd_->unavailable();
    auto c = connect();
    const std::string key = read_file(sshd_->client_key());
    const std::string passphrase = random_secret("phrase");
    const fs::path locked = dir_.path() / "locked_ed25519";
    fs::copy_file(sshd_->client_key(), locked);
    ASSERT_EQ(sh("ssh-keygen -q -p -P '' -N '" + passphrase + "' -f '" + locked.string() + "' >/dev/null"), 0);
    const std::string locked_key = read_file(locked);
    fs::remove(locked);

    const std::string key_cred = new_id(), password_cred = new_id();
    auto r = ask(*c, R"({"type":"save_ssh_credential","credential":)" + credential_json(key_cred, "locked key", "key") +
                         ",\"secret\":" + json_text(locked_key) + ",\"passphrase\":" + json_text(passphrase) + "}",
                 "ssh_credential_saved");
    ASSERT_EQ(json_field(r, "type"), "ssh_credential_saved") << r;
    r = ask(*c, R"({"type":"save_ssh_credential","credential":)" + credential_json(password_cred, "login", "password") +
                    ",\"secret\":" + json_text(password_) + "}",
            "ssh_credential_saved");
    ASSERT_EQ(json_field(r, "type"), "ssh_credential_saved") << r;

    struct Case {
        std::string user, auth, secrets;
    };
    const Case cases[] = {
        {sshd_->user(), R"({"method":"key_stored"})", ",\"private_key\":" + json_text(key)},
        {sshd_->user(), R"({"method":"saved_key","credential_id":")" + key_cred + "\"}", ""},
        {user_, R"({"method":"password"})", ",\"password\":" + json_text(password_)},
        {user_, R"({"method":"saved_password","credential_id":")" + password_cred + "\"}", ""},
    };
    const std::string extra = R"(["-F","/dev/null","-o","StrictHostKeyChecking=yes","-o","UserKnownHostsFile=)" +
                              sshd_->known_hosts().string() + R"("])";
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = new_id();
        r = save_connection(*c, connection_json(id, "c" + std::to_string(i), "127.0.0.1", sshd_->port(), cases[i].user,
                                                cases[i].auth, extra),
                            cases[i].secrets);
        ASSERT_EQ(json_field(r, "type"), "ssh_connection_saved") << r;
        auto connected = connect_ssh(*c, id);
        ASSERT_EQ(json_field(connected, "type"), "ssh_connected") << connected;
        const std::string session = json_field(connected, "session_id").value_or("");
        sessions.push_back(session);
        c->send_text(R"({"type":"subscribe_output","session_id":")" + session + R"(","from_seq":0})");
        c->send_text(R"({"type":"claim_session","session_id":")" + session +
                     R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        c->send_text(R"({"type":"send_pty_input","session_id":")" + session + R"(","data":"echo case-)" +
                     std::to_string(i) + R"(-$((6*7)) as $(id -un)\n"})");
        EXPECT_TRUE(output_contains(*c, session, "case-" + std::to_string(i) + "-42 as " + cases[i].user)) << "case " << i;
    }

    // While the sessions run: private files in private folders, one folder a session.
    const fs::path root = daemon->data_dir() / "ssh-secrets";
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(root), fs::perms::owner_all);
    std::size_t folders = 0;
    for (const auto& dir : fs::directory_iterator(root)) {
        ++folders;
        EXPECT_EQ(mode(dir.path()), fs::perms::owner_all) << dir.path();
        for (const auto& file : fs::directory_iterator(dir.path())) {
            const auto want = file.path().filename() == "askpass" ? fs::perms::owner_all
                                                                   : fs::perms::owner_read | fs::perms::owner_write;
            EXPECT_EQ(mode(file.path()), want) << file.path();
        }
    }
    EXPECT_EQ(folders, std::size(cases));
    // A line from the middle of each key: the headers are the same in every key.
    const std::string key_line = key.substr(key.find('\n') + 1, 40);
    const std::string locked_line = locked_key.substr(locked_key.find('\n') + 1, 40);
    const std::string shown = all_process_texts();
    const std::string logged = daemon->stderr_text() + read_file(daemon->data_dir() / "velkd.log");
    for (const auto& secret : {key_line, locked_line, passphrase, password_}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << "a process shows " << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << "the log holds " << secret;
    }

    // They leave with their sessions.
    for (const auto& session : sessions) c->send_text(R"({"type":"kill_session","session_id":")" + session + R"("})");
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(root); }, std::chrono::seconds(60)));
}

TEST_F(SshE2e, SavedRecordsAreSealedListedEditedAndDeleted) {
    auto c = connect();
    auto watcher = connect();
    const std::string password = random_secret("pw");
    const std::string cred_secret = random_secret("cred");

    // A credential and a connection that uses it.
    const std::string cred = new_id();
    auto r = ask(*c, R"({"type":"save_ssh_credential","credential":)" + credential_json(cred, "shared", "password") +
                         R"(,"secret":")" + cred_secret + R"("})",
                 "ssh_credential_saved");
    ASSERT_EQ(json_field(r, "type"), "ssh_credential_saved") << r;
    const std::string uses_cred = new_id();
    // Nothing listens there: an ssh started for it ends at once, on loopback.
    r = save_connection(*c, connection_json(uses_cred, "b-uses-cred", "127.0.0.1", free_loopback_port(), "u",
                                            R"({"method":"saved_password","credential_id":")" + cred + R"("})"));
    ASSERT_EQ(json_field(r, "type"), "ssh_connection_saved") << r;
    const std::string with_password = new_id();
    r = save_connection(*c, connection_json(with_password, "A-password", "example.invalid", 22, "u",
                                            R"({"method":"password"})"),
                        R"(,"password":")" + password + "\"");
    ASSERT_EQ(json_field(r, "type"), "ssh_connection_saved") << r;

    // Every client is told: both lists follow each change, naming no node outside a cluster.
    auto pushed = watcher->next_of_type("ssh_connections");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(json_field(*pushed, "node_id"), "");
    ASSERT_TRUE(watcher->next_of_type("ssh_credentials"));

    // The list, by name without regard to case, reports what is stored, never the secret.
    auto list = ask(*c, R"({"type":"list_ssh_connections"})", "ssh_connections");
    EXPECT_LT(list.find("A-password"), list.find("b-uses-cred")) << list;
    EXPECT_NE(list.find(R"("password_set":true)"), std::string::npos) << list;
    EXPECT_EQ(list.find(password), std::string::npos);
    auto creds = ask(*c, R"({"type":"list_ssh_credentials"})", "ssh_credentials");
    EXPECT_NE(creds.find("shared"), std::string::npos) << creds;
    EXPECT_EQ(creds.find(cred_secret), std::string::npos);
    // Outside a cluster the reply names "standalone" and no credential names a node.
    EXPECT_EQ(json_field(creds, "node_id"), "standalone") << creds;
    EXPECT_NE(creds.find(R"("node_id":null)"), std::string::npos) << creds;

    // Nothing of a secret reaches the database file in the clear.
    const std::string stored = stored_bytes();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(stored.find(cred_secret), std::string::npos);

    // A credential in use stays.
    r = ask(*c, R"({"type":"delete_ssh_credential","id":")" + cred + R"("})", "ssh_credential_deleted");
    EXPECT_EQ(json_field(r, "message"),
              "failed to delete credential: credential is used by 1 connection(s); reassign or delete them first");

    // The records and their sealed secrets survive a restart and still open under the key.
    restart();
    c = connect();
    list = ask(*c, R"({"type":"list_ssh_connections"})", "ssh_connections");
    EXPECT_NE(list.find(R"("password_set":true)"), std::string::npos) << list;
    EXPECT_EQ(json_field(connect_ssh(*c, uses_cred), "type"), "ssh_connected");

    // Edit: the password is removed with an empty text, the name changes, created_at stays.
    auto edited = connection_json(with_password, "renamed", "example.invalid", 22, "u", R"({"method":"password"})");
    edited.replace(edited.find("2026-01-02T03:04:05Z"), 20, "2027-01-01T00:00:00Z");
    r = save_connection(*c, edited, R"(,"password":"")");
    ASSERT_EQ(json_field(r, "type"), "ssh_connection_saved") << r;
    list = ask(*c, R"({"type":"list_ssh_connections"})", "ssh_connections");
    EXPECT_NE(list.find(R"("name":"renamed")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("password_set":false)"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("created_at":"2026-01-02T03:04:05Z")"), std::string::npos) << list;

    // Delete the user of the credential, then the credential.
    r = ask(*c, R"({"type":"delete_ssh_connection","id":")" + uses_cred + R"("})", "ssh_connection_deleted");
    EXPECT_EQ(json_field(r, "id"), uses_cred) << r;
    r = ask(*c, R"({"type":"delete_ssh_credential","id":")" + cred + R"("})", "ssh_credential_deleted");
    EXPECT_EQ(json_field(r, "type"), "ssh_credential_deleted") << r;
    list = ask(*c, R"({"type":"list_ssh_connections"})", "ssh_connections");
    EXPECT_EQ(list.find(uses_cred), std::string::npos) << list;
    creds = ask(*c, R"({"type":"list_ssh_credentials"})", "ssh_credentials");
    EXPECT_EQ(creds.find(cred), std::string::npos) << creds;
}

TEST_F(SshE2e, NoSavedFieldBecomesAnSshOption) {
    auto c = connect();
    const fs::path marker = dir_.path() / "proxy-ran";
    const std::string id = new_id();
    auto r = save_connection(*c, connection_json(id, "evil", "-oProxyCommand=touch " + marker.string(), 22, "u",
                                                 R"({"method":"agent"})"));
    ASSERT_EQ(json_field(r, "type"), "ssh_connection_saved") << r;
    r = connect_ssh(*c, id);
    EXPECT_EQ(json_field(r, "message"), "invalid connection: host must not begin with '-'") << r;

    const std::string user_id = new_id();
    save_connection(*c, connection_json(user_id, "evil-user", "127.0.0.1", 22, "-oProxyCommand=touch " + marker.string(),
                                        R"({"method":"agent"})"));
    r = connect_ssh(*c, user_id);
    EXPECT_EQ(json_field(r, "message"), "invalid connection: username must not begin with '-'") << r;

    EXPECT_EQ(json_field(connect_ssh(*c, new_id()), "message"), "connection not found");
    c->send_text(R"({"type":"list_sessions"})");
    auto sessions = c->next_of_type("session_list");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->find("\"ssh\""), std::string::npos) << *sessions;
    EXPECT_FALSE(fs::exists(marker));
}

// A value sealed the way an older node sealed it without a key: under the digest of "".
std::string sealed_under_empty_key(const std::string& secret) {
    EXPECT_GE(::sodium_init(), 0);
    auto key = sha256("");
    std::string out(24 + secret.size() + 16, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    ::randombytes_buf(bytes, 24);
    unsigned long long n = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(bytes + 24, &n, reinterpret_cast<const unsigned char*>(secret.data()),
                                                 secret.size(), nullptr, 0, nullptr, bytes, key.data());
    return base64_encode(out);
}

TEST(SshVaultKeyE2e, AnEmptyKeyIsReplacedAndOldSecretsMoveToTheNewOne) {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\nssh_secret_key = \"\"\n";
    auto daemon = std::make_unique<VelkdProcess>(dir.path(), options);
    const std::string id = new_id();
    const std::string old_sealed = sealed_under_empty_key(random_secret("old"));
    {
        fs::create_directories(daemon->data_dir());
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db->with([&](db::Connection& c) {
            c.prepare(
                 "INSERT INTO ssh_connections (id, name, host, port, username, auth_method, password_enc, extra_args, "
                 "created_at, updated_at) VALUES (?1, 'legacy', '127.0.0.1', ?3, 'u', 'password', ?2, '[]', "
                 "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')")
                .bind_all(id, old_sealed, free_loopback_port())
                .run();
        });
    }
    daemon->start();
    ASSERT_TRUE(daemon->wait_healthy()) << daemon->stderr_text();

    // The generated key is on disk, and the old secret was moved to it.
    const std::string config = read_file(daemon->config_path());
    EXPECT_EQ(config.find("ssh_secret_key = \"\""), std::string::npos) << config;
    EXPECT_NE(config.find("ssh_secret_key = \""), std::string::npos) << config;
    WsTestClient c(daemon->port(), kTestToken);
    c.send_text(R"({"type":"connect_ssh","id":")" + id + R"("})");
    auto reply = c.next([](const WsFrame& f) {
        auto t = json_field(f.data, "type");
        return !f.binary && (t == "ssh_error" || t == "ssh_connected");
    });
    ASSERT_TRUE(reply);
    // Opened (and handed to an ssh, which finds nothing listening), not "failed to load connection: …".
    EXPECT_EQ(json_field(reply->data, "type"), "ssh_connected") << reply->data;
    daemon->stop();
    auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
    auto now_sealed = db->with([&](db::Connection& conn) {
        auto s = conn.prepare("SELECT password_enc FROM ssh_connections WHERE id = ?1");
        s.bind(1, id);
        return s.step() ? s.text(0) : std::string();
    });
    EXPECT_FALSE(now_sealed.empty());
    EXPECT_NE(now_sealed, old_sealed);
}

}  // namespace
}  // namespace velk::test
