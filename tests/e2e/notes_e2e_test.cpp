// The notes vault end to end: real velkd daemons on loopback, a real S3-compatible server
// (moto_server, signatures checked), requests over /ws as a client sends them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <set>

#include "daemon/config/daemon_config.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "support/moto_server.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define NOTES_E2E_TOKEN "notes-e2e-token"

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// A JSON string literal (the few characters the tests use that need escaping).
std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

class Daemon {
public:
    // `notes_section` gets the vault path (inside the installation) and gives the [notes] text.
    explicit Daemon(const std::function<std::string(const fs::path&)>& notes_section = {}) {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"" NOTES_E2E_TOKEN "\"\n" + (notes_section ? notes_section(vault()) : "");
        process = std::make_unique<VelkdProcess>(dir.path(), opts);
        process->start();
        EXPECT_TRUE(process->wait_healthy()) << process->stderr_text();
    }
    ~Daemon() {
        if (::testing::Test::HasFailure()) {
            process->print_stderr_tail(6000);
        }
    }
    std::unique_ptr<WsTestClient> connect() {
        auto c = std::make_unique<WsTestClient>(process->port(), Scripted{});
        auto reply = c->auth(NOTES_E2E_TOKEN, R"(,"client_kind":{"kind":"cli","platform":"linux"})");
        EXPECT_EQ(json_member(reply, "success"), "true") << reply;
        return c;
    }
    void restart() {
        process->stop();
        auto next = VelkdProcess::same_installation(*process);
        process = std::move(next);
        process->start();
        EXPECT_TRUE(process->wait_healthy()) << process->stderr_text();
    }
    fs::path vault() const { return dir.path() / "vault"; }

    TempDir dir;
    std::unique_ptr<VelkdProcess> process;
};

std::string request(WsTestClient& c, const std::string& json, const std::string& reply_type) {
    c.send_text(json);
    auto m = c.read_type(reply_type, 60s);
    EXPECT_TRUE(m) << "no " << reply_type << " for " << json;
    return m.value_or("");
}

class NotesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (MotoServer::program()) moto = new MotoServer();
    }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
        delete unchecked_moto;
        unchecked_moto = nullptr;
    }
    void SetUp() override {
        VELK_REQUIRE_MOTO();
        bucket = "e2e-notes-" + std::to_string(++counter);
        server = moto;
        server->create_bucket(bucket);
    }
    // Moves the test to a server that does not check signatures (see moto_server.hpp).
    void without_signature_checks() {
        if (!unchecked_moto) unchecked_moto = new MotoServer(MotoServer::Signatures::unchecked);
        server = unchecked_moto;
        server->create_bucket(bucket);
    }
    // A [notes] section whose vault is <installation>/vault (relative to the data dir's parent).
    std::string notes_section(const fs::path& vault, const std::string& secret = "") const {
        return cat({"[notes]\nenabled = true\nlocal_dir = ", json_quoted(vault.string()), "\nbucket = ", json_quoted(bucket),
                    "\nendpoint = ", json_quoted(server->endpoint()), "\naccess_key = ", json_quoted(server->access_key()),
                    "\nsecret_key = ", json_quoted(secret.empty() ? server->secret_key() : secret),
                    "\nsync_interval_secs = 3600\n"});
    }
    std::unique_ptr<Daemon> daemon() {
        return std::make_unique<Daemon>([this](const fs::path& vault) { return notes_section(vault); });
    }
    NotesSection section(const fs::path& vault) const {
        NotesSection s;
        s.enabled = true;
        s.local_dir = vault.string();
        s.bucket = bucket;
        s.endpoint = server->endpoint();
        s.access_key = server->access_key();
        s.secret_key = server->secret_key();
        return s;
    }
    static void age(const fs::path& root) {
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
    }

    static inline MotoServer* moto = nullptr;
    static inline MotoServer* unchecked_moto = nullptr;
    static inline int counter = 0;
    MotoServer* server = nullptr;
    std::string bucket;
};

TEST_F(NotesE2E, WritePushLoseTheVaultAndPullEverythingBack) {
    auto a = daemon();
    auto c = a->connect();
    std::string binary("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    auto saved = request(*c, R"({"type":"write_note","path":"plan.md","content":"# Plan\nship it\n"})", "note_saved");
    EXPECT_EQ(json_string(saved, "path"), "plan.md");
    request(*c, R"({"type":"write_note","path":"/projects/2024/idea.md","content":"idea"})", "note_saved");
    request(*c, cat({R"({"type":"upload_note","path":"img/p.png","data":")", base64_encode(binary), R"(","request_id":"u1"})"}),
            "note_action_result");
    auto sync = request(*c, R"({"type":"sync_notes","direction":"push"})", "notes_sync_result");
    EXPECT_FALSE(json_member(sync, "error").has_value()) << sync;
    EXPECT_TRUE(json_member(sync, "last_sync_unix").has_value()) << sync;

    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(a->vault()))
        if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
            before[e.path().lexically_relative(a->vault()).generic_string()] = read_file(e.path());
    EXPECT_EQ(before.size(), 5u);  // three notes and the two instruction files

    c.reset();
    a->process->stop();
    fs::remove_all(a->vault());
    a->restart();
    c = a->connect();
    auto pull = request(*c, R"({"type":"sync_notes","direction":"pull"})", "notes_sync_result");
    EXPECT_FALSE(json_member(pull, "error").has_value()) << pull;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(a->vault()))
        if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
            after[e.path().lexically_relative(a->vault()).generic_string()] = read_file(e.path());
    EXPECT_EQ(after, before);

    auto list = request(*c, R"({"type":"list_notes"})", "note_list");
    EXPECT_NE(list.find(R"("path":"projects/2024/idea.md")"), std::string::npos) << list;
    EXPECT_TRUE(json_member(list, "last_sync_unix").has_value()) << list;
    auto read = request(*c, R"({"type":"read_note_binary","path":"img/p.png"})", "note_binary");
    EXPECT_EQ(json_string(read, "data"), base64_encode(binary));
    EXPECT_EQ(json_string(read, "mime"), "image/png");
}

TEST_F(NotesE2E, TwoDaemonsSharingABucketKeepBothEdits) {
    auto a = daemon();
    auto b = daemon();
    auto ca = a->connect(), cb = b->connect();
    request(*ca, R"({"type":"write_note","path":"x.md","content":"x0"})", "note_saved");
    request(*ca, R"({"type":"write_note","path":"y.md","content":"y0"})", "note_saved");
    request(*ca, R"({"type":"sync_notes","direction":"both"})", "notes_sync_result");
    auto first = request(*cb, R"({"type":"sync_notes","direction":"both"})", "notes_sync_result");
    EXPECT_FALSE(json_member(first, "error").has_value()) << first;
    ASSERT_TRUE(wait_until([&] { return fs::exists(b->vault() / "y.md"); }));
    // Both sides' copies are older than the edits below (object times have whole seconds).
    age(a->vault());
    age(b->vault());

    auto x = request(*ca, R"({"type":"read_note","path":"x.md"})", "note_content");
    request(*ca, cat({R"({"type":"write_note","path":"x.md","content":"x edited on a","base_sha256":")",
                      *json_string(x, "sha256"), R"("})"}),
            "note_saved");
    request(*cb, R"({"type":"write_note","path":"y.md","content":"y edited on b"})", "note_saved");
    for (auto* c : {ca.get(), cb.get(), ca.get()}) {
        auto r = request(*c, R"({"type":"sync_notes","direction":"both"})", "notes_sync_result");
        EXPECT_FALSE(json_member(r, "error").has_value()) << r;
    }
    for (auto* c : {ca.get(), cb.get()}) {
        EXPECT_EQ(json_string(request(*c, R"({"type":"read_note","path":"x.md"})", "note_content"), "content"), "x edited on a");
        EXPECT_EQ(json_string(request(*c, R"({"type":"read_note","path":"y.md"})", "note_content"), "content"), "y edited on b");
    }
}

TEST_F(NotesE2E, ARemoteObjectNamedOutOfTheVaultIsNotWritten) {
    without_signature_checks();
    auto a = daemon();
    auto store = notes::build_notes_store(section(a->vault()));
    // A name of its own: the test never looks at a file someone else left in the parent folder.
    const std::string escaped = "escaped-" + bucket;
    store->put("../../" + escaped, "escape");
    store->put("inside.md", "fine");
    auto c = a->connect();
    auto r = request(*c, R"({"type":"sync_notes","direction":"pull"})", "notes_sync_result");
    EXPECT_FALSE(json_member(r, "error").has_value()) << r;
    EXPECT_EQ(read_file(a->vault() / "inside.md"), "fine");
    EXPECT_FALSE(fs::exists(a->dir.path() / escaped));
    EXPECT_FALSE(fs::exists(a->dir.path().parent_path() / escaped));
    EXPECT_NE(a->process->stderr_text().find("notes: skipping S3 key"), std::string::npos);
}

// A vault in another account's folder is that account's to replace: with its link in the vault's
// place, to a directory only root may write, a pull writes the bucket's notes nowhere (root would
// have written them, whatever they hold, wherever the link led).
TEST_F(NotesE2E, APullNeverWritesThroughTheAccountsLinkInTheVaultsPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    fs::path closed;
    auto a = std::make_unique<Daemon>([&](const fs::path& vault) {
        const fs::path theirs = vault.parent_path() / "theirs";
        closed = vault.parent_path() / "closed";
        fs::create_directories(theirs);
        fs::create_directories(closed);
        fs::permissions(closed, fs::perms::owner_all);
        EXPECT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        fs::create_symlink(closed, theirs / "vault");
        EXPECT_EQ(::lchown((theirs / "vault").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        return notes_section(theirs / "vault");
    });
    notes::build_notes_store(section(a->vault()))->put("cron.d/job", "* * * * * root true\n");
    auto c = a->connect();
    request(*c, R"({"type":"sync_notes","direction":"pull"})", "notes_sync_result");
    std::string written;
    for (const auto& e : fs::recursive_directory_iterator(closed)) written += e.path().string() + "\n";
    EXPECT_EQ(written, "");
}

// Without a manual sync: a note saved by a client and a file dropped into the vault both reach
// the bucket, and a note deleted by a client leaves it.
TEST_F(NotesE2E, ChangesReachTheBucketWithoutAManualSync) {
    auto a = daemon();
    auto store = notes::build_notes_store(section(a->vault()));
    auto keys = [&] {
        std::set<std::string> out;
        for (const auto& e : store->list()) out.insert(e.key);
        return out;
    };
    auto c = a->connect();
    request(*c, R"({"type":"write_note","path":"saved.md","content":"from a client"})", "note_saved");
    EXPECT_TRUE(wait_until([&] { return keys().contains("saved.md"); }, 60s));
    EXPECT_EQ(store->get("saved.md"), "from a client");

    test::write_file(a->vault() / "dropped" / "in.md", "written beside the daemon");
    EXPECT_TRUE(wait_until([&] { return keys().contains("dropped/in.md"); }, 60s));

    request(*c, R"({"type":"delete_note","path":"saved.md","request_id":"d1"})", "note_action_result");
    EXPECT_TRUE(wait_until([&] { return !keys().contains("saved.md"); }, 60s));
}

// An edit made beside the daemon reaches its clients as notes_changed, with or without a bucket.
TEST_F(NotesE2E, EditsBesideTheDaemonAreAnnounced) {
    Daemon a([](const fs::path& vault) { return cat({"[notes]\nenabled = true\nlocal_dir = ", json_quoted(vault.string()), "\n"}); });
    auto c = a.connect();
    request(*c, R"({"type":"list_notes"})", "note_list");  // makes the vault
    ASSERT_TRUE(fs::is_directory(a.vault()));
    // The watcher looks at the settings every few seconds: edit until it has started.
    int n = 0;
    ASSERT_TRUE(wait_until([&] {
        test::write_file(a.vault() / ("outside-" + std::to_string(n++) + ".md"), "written beside the daemon");
        return c->next_of_type("notes_changed", 3s).has_value();
    }, 60s));
}

// The first background pass starts 20 s after the daemon. A manual sync sent while it runs waits
// for it and reports what it did itself (nothing: the background pass did it all); the one
// manifest then knows every pulled note, so a note deleted in the bucket later leaves the vault.
TEST_F(NotesE2E, AManualSyncWaitsForTheBackgroundPass) {
    without_signature_checks();
    {
        auto store = notes::build_notes_store(section(fs::path("/nonexistent")));
        for (int i = 0; i < 150; ++i) store->put("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
        store->put("a%2Bb.md", "legacy");
    }
    const auto started = std::chrono::steady_clock::now();
    auto a = daemon();
    auto c = a->connect();
    ASSERT_TRUE(wait_until([&] { return fs::exists(a->vault() / "n0.md") || fs::exists(a->vault() / "n149.md"); }, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
    auto manual = request(*c, R"({"type":"sync_notes","direction":"both"})", "notes_sync_result");
    EXPECT_FALSE(json_member(manual, "error").has_value()) << manual;
    EXPECT_EQ(json_member(manual, "pulled"), "0") << manual;
    EXPECT_EQ(json_member(manual, "pushed"), "0") << manual;
    const std::string log = a->process->stderr_text();
    EXPECT_NE(log.find("notes: pulled changes from S3 changed=151"), std::string::npos) << log;
    const auto migrated = log.find("notes: migrated legacy encoded key to real name");
    EXPECT_NE(migrated, std::string::npos);
    EXPECT_EQ(log.find("notes: migrated legacy encoded key to real name", migrated + 1), std::string::npos);
    const std::string manifest = read_file(a->vault() / ".velk-sync.json");
    for (const std::string key : {"\"n0.md\"", "\"n149.md\"", "\"a+b.md\""}) EXPECT_NE(manifest.find(key), std::string::npos) << key;

    // Applied by this pull, or by a background pass the pulled notes woke (the pull waits for it).
    notes::build_notes_store(section(a->vault()))->remove("n7.md");
    auto pull = request(*c, R"({"type":"sync_notes","direction":"pull"})", "notes_sync_result");
    EXPECT_FALSE(json_member(pull, "error").has_value()) << pull;
    EXPECT_FALSE(fs::exists(a->vault() / "n7.md"));
    EXPECT_TRUE(fs::exists(a->vault() / "n8.md"));
}

// `[notes] user` anchors the vault in that account's home, the name compared without ASCII case.
TEST(NotesVaultE2E, ANamedUsersHomeIsFoundWithoutRegardToCase) {
    const passwd* own = ::getpwuid(::geteuid());
    ASSERT_TRUE(own);
    std::string shouted = own->pw_name;
    for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Not enabled: nothing is made or watched there.
    Daemon d([&](const fs::path&) { return "[notes]\nenabled = false\nuser = " + json_quoted(shouted) + "\n"; });
    auto c = d.connect();
    auto settings = request(*c, R"({"type":"get_notes_settings"})", "notes_settings");
    EXPECT_NE(settings.find(R"("resolved_dir":)" + json_quoted((fs::path(own->pw_dir) / ".velk" / "notes").string())),
              std::string::npos)
        << settings;
}

TEST_F(NotesE2E, SearchFindsNotesByWord) {
    auto a = daemon();
    auto c = a->connect();
    request(*c, R"({"type":"write_note","path":"a.md","content":"one\ntwo Plan three\nfour\n"})", "note_saved");
    auto r = request(*c, R"({"type":"search_notes","query":"plan","request_id":"s1"})", "note_search_results");
    EXPECT_EQ(json_string(r, "request_id"), "s1");
    EXPECT_NE(r.find(R"({"path":"a.md","line":2,"column":5,"line_text":"two Plan three","before":["one"],"after":["four"]})"),
              std::string::npos)
        << r;
}

TEST_F(NotesE2E, SettingsAndConnectionTest) {
    Daemon d;
    auto c = d.connect();
    auto none = request(*c, R"({"type":"read_note","path":"x.md"})", "note_error");
    EXPECT_EQ(json_string(none, "message"), "notes vault is not configured on this node (add a [notes] section to config.toml)");
    EXPECT_EQ(json_string(none, "path"), "x.md");
    auto settings = request(*c, R"({"type":"get_notes_settings"})", "notes_settings");
    EXPECT_NE(settings.find(R"("configured":false)"), std::string::npos) << settings;
    auto test = request(*c, R"({"type":"test_notes_s3"})", "notes_s3_test_result");
    EXPECT_EQ(json_string(test, "message"), "no [notes] section configured on this node");

    auto set = [&](const std::string& endpoint, const std::string& secret) {
        return request(*c, cat({R"({"type":"set_notes_settings","enabled":true,"local_dir":)", json_quoted(d.vault().string()),
                                R"(,"bucket":)", json_quoted(bucket), R"(,"endpoint":)", json_quoted(endpoint),
                                R"(,"region":"","access_key":)", json_quoted(server->access_key()), R"(,"secret_key":)",
                                json_quoted(secret), R"(,"sync_interval_secs":5})"}),
                       "notes_settings");
    };
    auto saved = set(server->endpoint(), server->secret_key());
    EXPECT_NE(saved.find(R"("configured":true)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("secret_key_set":true)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("sync_interval_secs":60)"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(server->secret_key()), std::string::npos) << "the secret left the node";
    EXPECT_NE(read_file(d.process->config_path()).find("[notes]"), std::string::npos);

    auto ok = request(*c, R"({"type":"test_notes_s3"})", "notes_s3_test_result");
    EXPECT_EQ(json_member(ok, "ok"), "true") << ok;
    EXPECT_TRUE(json_string(ok, "message")->starts_with("Connected. Bucket has ")) << ok;

    set(server->endpoint(), "not-the-secret");
    auto wrong = request(*c, R"({"type":"test_notes_s3"})", "notes_s3_test_result");
    EXPECT_EQ(json_member(wrong, "ok"), "false");
    EXPECT_TRUE(json_string(wrong, "message")->starts_with("S3 list failed: ")) << wrong;
    EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;

    set("http://127.0.0.1:" + std::to_string(free_loopback_port()), server->secret_key());
    auto unreachable = request(*c, R"({"type":"test_notes_s3"})", "notes_s3_test_result");
    EXPECT_EQ(json_member(unreachable, "ok"), "false");
    EXPECT_TRUE(json_string(unreachable, "message")->starts_with("S3 list failed: error sending request for url")) << unreachable;
    EXPECT_EQ(d.process->stderr_text().find("not-the-secret"), std::string::npos) << "the secret was logged";
}

}  // namespace
}  // namespace velk::test
