// A real velkd and a real sshd on loopback: saved connections and credentials over /ws, their
// sealed secrets in data.sqlite3, and a saved connection opened as a terminal session.
#include <gtest/gtest.h>

#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "daemon/db/database.hpp"
#include "support/daemon_fixture.hpp"
#include "support/sshd_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "wire/messages.hpp"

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

namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace auth = wire::ssh_auth_method;
using Kind = wire::ServerMessage::Kind;

const SystemTime kStamp = parse_rfc3339("2026-01-02T03:04:05Z");

wire::SshConnection connection_of(const Uuid& id, const std::string& name, const std::string& host, int port,
                                  const std::string& user, wire::SshAuthMethod how,
                                  std::vector<std::string> extra_args = {}) {
    wire::SshConnection c;
    c.id = id;
    c.name = name;
    c.host = host;
    c.port = static_cast<std::uint16_t>(port);
    c.username = user;
    c.auth = std::move(how);
    c.extra_args = std::move(extra_args);
    c.created_at = kStamp;
    c.updated_at = kStamp;
    return c;
}

wire::SshCredential credential_of(const Uuid& id, const std::string& name, wire::SshCredentialKind kind) {
    wire::SshCredential c;
    c.id = id;
    c.name = name;
    c.kind = kind;
    c.created_at = kStamp;
    c.updated_at = kStamp;
    return c;
}

// The message as the daemon sent it (the codec reads every frame back to its very text).
std::string text_of(const wire::ServerMessage& m) { return wire::serialize_server_message(m); }

// The node a reply names; a list pushed after a change names none ("").
std::optional<std::string> node_of(const wire::ServerMessage& m) {
    switch (m.kind()) {
        case Kind::SshError: return m.get_if<sm::SshError>()->node_id;
        case Kind::SshConnectionSaved: return m.get_if<sm::SshConnectionSaved>()->node_id;
        case Kind::SshConnections: return m.get_if<sm::SshConnections>()->node_id;
        case Kind::SshConnected: return m.get_if<sm::SshConnected>()->node_id;
        case Kind::SshCredentialSaved: return m.get_if<sm::SshCredentialSaved>()->node_id;
        case Kind::SshCredentials: return m.get_if<sm::SshCredentials>()->node_id;
        case Kind::SshCredentialDeleted: return m.get_if<sm::SshCredentialDeleted>()->node_id;
        case Kind::SshConnectionDeleted: return m.get_if<sm::SshConnectionDeleted>()->node_id;
        default: return std::nullopt;
    }
}

std::string error_of(const wire::ServerMessage& m) {
    if (const auto* e = m.get_if<sm::SshError>()) return e->message;
    if (const auto* e = m.get_if<sm::Error>()) return e->message;
    return "";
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

    std::unique_ptr<TypedClient> connect() { return std::make_unique<TypedClient>(daemon->port(), kTestToken); }

    // Sends `request` and returns the reply of `kind`, or the ssh_error or error that came
    // instead. Replies name the node ("standalone"); the lists pushed after each change name
    // none ("").
    wire::ServerMessage ask(TypedClient& c, const wire::ClientMessage& request, Kind kind) {
        c.send(request);
        auto reply = c.next_matching([&](const wire::ServerMessage& m) {
            return (m.kind() == kind || m.kind() == Kind::SshError || m.kind() == Kind::Error) && node_of(m) != "";
        });
        EXPECT_TRUE(reply) << "no reply to " << wire::serialize_client_message(request);
        return reply.value_or(wire::ServerMessage(Kind::KeepaliveAck));
    }
    template <typename T>
    T ask(TypedClient& c, const wire::ClientMessage& request) {
        auto reply = ask(c, request, T::kind_v);
        EXPECT_EQ(reply.kind(), T::kind_v) << text_of(reply);
        const auto* t = reply.template get_if<T>();
        return t ? *t : T{};
    }

    sm::SshConnectionSaved save_connection(TypedClient& c, const wire::SshConnection& connection,
                                           cm::SaveSshConnection secrets = {}) {
        secrets.connection = connection;
        return ask<sm::SshConnectionSaved>(c, secrets);
    }
    sm::SshCredentialSaved save_credential(TypedClient& c, const wire::SshCredential& credential,
                                           const std::string& secret, std::optional<std::string> passphrase = {}) {
        cm::SaveSshCredential m;
        m.credential = credential;
        m.secret = secret;
        m.passphrase = std::move(passphrase);
        return ask<sm::SshCredentialSaved>(c, m);
    }
    wire::ServerMessage connect_ssh(TypedClient& c, const Uuid& id) {
        return ask(c, cm::ConnectSsh{id, std::nullopt}, Kind::SshConnected);
    }
    sm::SshConnections list_connections(TypedClient& c) { return ask<sm::SshConnections>(c, cm::ListSshConnections{}); }
    sm::SshCredentials list_credentials(TypedClient& c) { return ask<sm::SshCredentials>(c, cm::ListSshCredentials{}); }
    void run_in(TypedClient& c, const Uuid& session, const std::string& typed) {
        c.send(cm::SubscribeOutput{session, 0});
        cm::ClaimSession claim;
        claim.session_id = session;
        c.send(claim);
        cm::SendPtyInput input;
        input.session_id = session;
        input.data = typed;
        c.send(input);
    }

    bool output_contains(TypedClient& tc, const Uuid& id, const std::string& needle) {
        auto& c = tc.frames();
        const std::string session = id.to_string();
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
    const Uuid id = Uuid::new_v4();
    const std::vector<std::string> extra{
        "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + sshd_->known_hosts().string()};
    auto saved = save_connection(*c, connection_of(id, "loopback", "127.0.0.1", sshd_->port(), sshd_->user(),
                                                   auth::KeyFile{sshd_->client_key().string(), false}, extra));
    EXPECT_EQ(saved.node_id, "standalone");

    auto connected = connect_ssh(*c, id);
    ASSERT_EQ(connected.kind(), Kind::SshConnected) << text_of(connected);
    const Uuid session = connected.get_if<sm::SshConnected>()->session_id;
    ASSERT_FALSE(session.is_nil());
    auto created = c->next<sm::SessionCreated>();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->session.command, "ssh") << text_of(*created);

    c->send(cm::SubscribeOutput{session, 0});
    ASSERT_TRUE(c->next<sm::Attached>());
    cm::ClaimSession claim;
    claim.session_id = session;
    c->send(claim);
    ASSERT_TRUE(c->next<sm::SessionUpdated>());
    // SSH_CONNECTION is set by the server: "client-ip client-port server-ip server-port".
    cm::SendPtyInput input;
    input.session_id = session;
    input.data = "echo conn=[$SSH_CONNECTION]\n";
    c->send(input);
    EXPECT_TRUE(output_contains(*c, session, " 127.0.0.1 " + std::to_string(sshd_->port()) + "]"));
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
        if (created_) {
            EXPECT_TRUE(wait_until([&] { return sh("userdel " + user_ + " >/dev/null 2>&1") == 0; }));
        }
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

    const Uuid key_cred = Uuid::new_v4(), password_cred = Uuid::new_v4();
    save_credential(*c, credential_of(key_cred, "locked key", wire::SshCredentialKind::Key), locked_key, passphrase);
    save_credential(*c, credential_of(password_cred, "login", wire::SshCredentialKind::Password), password_);

    cm::SaveSshConnection with_key, with_password;
    with_key.private_key = key;
    with_password.password = password_;
    struct Case {
        std::string user;
        wire::SshAuthMethod auth;
        cm::SaveSshConnection secrets;
    };
    const Case cases[] = {
        {sshd_->user(), auth::KeyStored{}, with_key},
        {sshd_->user(), auth::SavedKey{key_cred}, {}},
        {user_, auth::Password{}, with_password},
        {user_, auth::SavedPassword{password_cred}, {}},
    };
    const std::vector<std::string> extra{"-F", "/dev/null",
                                         "-o", "StrictHostKeyChecking=yes",
                                         "-o", "UserKnownHostsFile=" + sshd_->known_hosts().string()};
    std::vector<Uuid> sessions;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Uuid id = Uuid::new_v4();
        save_connection(
            *c,
            connection_of(id, "c" + std::to_string(i), "127.0.0.1", sshd_->port(), cases[i].user, cases[i].auth, extra),
            cases[i].secrets);
        auto connected = connect_ssh(*c, id);
        ASSERT_EQ(connected.kind(), Kind::SshConnected) << text_of(connected);
        const Uuid session = connected.get_if<sm::SshConnected>()->session_id;
        sessions.push_back(session);
        run_in(*c, session, "echo case-" + std::to_string(i) + "-$((6*7)) as $(id -un)\n");
        EXPECT_TRUE(output_contains(*c, session, "case-" + std::to_string(i) + "-42 as " + cases[i].user))
            << "case " << i;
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
    for (const auto& session : sessions) c->send(cm::KillSession{session});
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(root); }, std::chrono::seconds(60)));
}

TEST_F(SshE2e, SavedRecordsAreSealedListedEditedAndDeleted) {
    auto c = connect();
    auto watcher = connect();
    const std::string password = random_secret("pw");
    const std::string cred_secret = random_secret("cred");

    // A credential and a connection that uses it.
    const Uuid cred = Uuid::new_v4();
    save_credential(*c, credential_of(cred, "shared", wire::SshCredentialKind::Password), cred_secret);
    const Uuid uses_cred = Uuid::new_v4();
    // Nothing listens there: an ssh started for it ends at once, on loopback.
    save_connection(
        *c, connection_of(uses_cred, "b-uses-cred", "127.0.0.1", free_loopback_port(), "u", auth::SavedPassword{cred}));
    const Uuid with_password = Uuid::new_v4();
    cm::SaveSshConnection secret;
    secret.password = password;
    save_connection(*c, connection_of(with_password, "A-password", "example.invalid", 22, "u", auth::Password{}),
                    secret);

    // Every client is told: both lists follow each change, naming no node outside a cluster.
    auto pushed = watcher->next<sm::SshConnections>();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->node_id, "");
    ASSERT_TRUE(watcher->next<sm::SshCredentials>());

    auto find = [](const sm::SshConnections& list, const Uuid& id) -> const wire::SshConnection* {
        auto it = std::find_if(list.connections.begin(), list.connections.end(),
                               [&](const wire::SshConnection& c) { return c.id == id; });
        return it == list.connections.end() ? nullptr : &*it;
    };
    auto password_set = [&](const sm::SshConnections& list) {
        const auto* c = find(list, with_password);
        const auto* how = c ? c->auth.get_if<auth::Password>() : nullptr;
        return how ? std::optional(how->password_set) : std::nullopt;
    };
    // The list, by name without regard to case, reports what is stored, never the secret (in
    // no field: the whole message as sent is searched).
    auto list = list_connections(*c);
    std::vector<std::string> names;
    for (const auto& k : list.connections) names.push_back(k.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A-password", "b-uses-cred"}));
    EXPECT_EQ(password_set(list), true);
    EXPECT_EQ(text_of(list).find(password), std::string::npos);
    auto creds = list_credentials(*c);
    ASSERT_EQ(creds.credentials.size(), 1u);
    EXPECT_EQ(creds.credentials[0].name, "shared");
    EXPECT_EQ(text_of(creds).find(cred_secret), std::string::npos);
    // Outside a cluster the reply names "standalone" and no credential names a node.
    EXPECT_EQ(creds.node_id, "standalone");
    EXPECT_FALSE(creds.credentials[0].node_id);

    // Nothing of a secret reaches the database file in the clear.
    const std::string stored = stored_bytes();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(stored.find(cred_secret), std::string::npos);

    // A credential in use stays.
    auto in_use = ask(*c, cm::DeleteSshCredential{cred, std::nullopt}, Kind::SshCredentialDeleted);
    EXPECT_EQ(error_of(in_use),
              "failed to delete credential: credential is used by 1 connection(s); reassign or delete them first")
        << text_of(in_use);

    // The records and their sealed secrets survive a restart and still open under the key.
    restart();
    c = connect();
    EXPECT_EQ(password_set(list_connections(*c)), true);
    EXPECT_EQ(connect_ssh(*c, uses_cred).kind(), Kind::SshConnected);

    // Edit: the password is removed with an empty text, the name changes, created_at stays.
    auto edited = connection_of(with_password, "renamed", "example.invalid", 22, "u", auth::Password{});
    edited.created_at = parse_rfc3339("2027-01-01T00:00:00Z");
    cm::SaveSshConnection removed;
    removed.password = "";
    save_connection(*c, edited, removed);
    list = list_connections(*c);
    const auto* renamed = find(list, with_password);
    ASSERT_TRUE(renamed) << text_of(list);
    EXPECT_EQ(renamed->name, "renamed");
    EXPECT_EQ(password_set(list), false);
    EXPECT_EQ(renamed->created_at, kStamp);

    // Delete the user of the credential, then the credential.
    EXPECT_EQ(ask<sm::SshConnectionDeleted>(*c, cm::DeleteSshConnection{uses_cred, std::nullopt}).id, uses_cred);
    EXPECT_EQ(ask<sm::SshCredentialDeleted>(*c, cm::DeleteSshCredential{cred, std::nullopt}).id, cred);
    EXPECT_FALSE(find(list_connections(*c), uses_cred));
    creds = list_credentials(*c);
    EXPECT_TRUE(std::none_of(creds.credentials.begin(), creds.credentials.end(),
                             [&](const wire::SshCredential& k) { return k.id == cred; }));
}

TEST_F(SshE2e, NoSavedFieldBecomesAnSshOption) {
    auto c = connect();
    const fs::path marker = dir_.path() / "proxy-ran";
    const Uuid id = Uuid::new_v4();
    save_connection(*c, connection_of(id, "evil", "-oProxyCommand=touch " + marker.string(), 22, "u", auth::Agent{}));
    auto r = connect_ssh(*c, id);
    EXPECT_EQ(error_of(r), "invalid connection: host must not begin with '-'") << text_of(r);

    const Uuid user_id = Uuid::new_v4();
    save_connection(*c, connection_of(user_id, "evil-user", "127.0.0.1", 22, "-oProxyCommand=touch " + marker.string(),
                                      auth::Agent{}));
    r = connect_ssh(*c, user_id);
    EXPECT_EQ(error_of(r), "invalid connection: username must not begin with '-'") << text_of(r);

    EXPECT_EQ(error_of(connect_ssh(*c, Uuid::new_v4())), "connection not found");
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    auto sessions = c->next<sm::SessionList>();
    ASSERT_TRUE(sessions);
    for (const auto& s : sessions->sessions) {
        const auto* shell = s.kind.get_if<wire::terminal_kind::Shell>();
        EXPECT_NE(s.command, "ssh") << text_of(*sessions);
        EXPECT_FALSE(shell && shell->command == "ssh") << text_of(*sessions);
    }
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

class SshVaultKeyE2e : public DaemonTest {};

TEST_F(SshVaultKeyE2e, AnEmptyKeyIsReplacedAndOldSecretsMoveToTheNewOne) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\nssh_secret_key = \"\"\n";
    const Uuid id = Uuid::new_v4();
    const std::string old_sealed = sealed_under_empty_key(random_secret("old"));
    start_daemon(options, "", [&](VelkdProcess& daemon) {
        fs::create_directories(daemon.data_dir());
        auto db = db::Database::open(daemon.data_dir() / "data.sqlite3");
        db->with([&](db::Connection& c) {
            c.prepare(
                 "INSERT INTO ssh_connections (id, name, host, port, username, auth_method, password_enc, extra_args, "
                 "created_at, updated_at) VALUES (?1, 'legacy', '127.0.0.1', ?3, 'u', 'password', ?2, '[]', "
                 "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')")
                .bind_all(id.to_string(), old_sealed, free_loopback_port())
                .run();
        });
    });
    ASSERT_TRUE(daemon);

    // The generated key is on disk, and the old secret was moved to it.
    const std::string config = read_file(daemon->config_path());
    EXPECT_EQ(config.find("ssh_secret_key = \"\""), std::string::npos) << config;
    EXPECT_NE(config.find("ssh_secret_key = \""), std::string::npos) << config;
    TypedClient c(daemon->port(), kTestToken);
    c.send(cm::ConnectSsh{id, std::nullopt});
    auto reply = c.next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == Kind::SshError || m.kind() == Kind::SshConnected; });
    ASSERT_TRUE(reply);
    // Opened (and handed to an ssh, which finds nothing listening), not "failed to load connection: …".
    EXPECT_EQ(reply->kind(), Kind::SshConnected) << text_of(*reply);
    daemon->stop();
    auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
    auto now_sealed = db->with([&](db::Connection& conn) {
        auto s = conn.prepare("SELECT password_enc FROM ssh_connections WHERE id = ?1");
        s.bind(1, id.to_string());
        return s.step() ? s.text(0) : std::string();
    });
    EXPECT_FALSE(now_sealed.empty());
    EXPECT_NE(now_sealed, old_sealed);
}

}  // namespace
}  // namespace velk::test
