// A real velkd updating itself from a manifest served on loopback: refusals leave the running
// executable alone; a good release replaces it and the daemon comes back on the new version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/file_server.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/remote_update.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test::self_update {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

const std::string kNextVersion = "1.15.0";

struct Artifact {
    std::string kind, platform, filename, url;
    std::string sha256;
    std::uint64_t size = 0;
};

std::string manifest_json(const std::string& version, const std::vector<Artifact>& artifacts) {
    std::string out = R"({"version":")" + version + R"(","artifacts":[)";
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        const auto& a = artifacts[i];
        out += (i ? "," : "") + std::string(R"({"kind":")") + a.kind + R"(","platform":")" + a.platform +
               R"(","filename":")" + a.filename + R"(","sha256":")" + a.sha256 + R"(","size":)" +
               std::to_string(a.size) + R"(,"url":")" + a.url + R"(","build_date":"2026-12-01T00:00:00Z"})";
    }
    return out + "]}";
}

// Publishes `body` under /rel/<name> and describes it as an artifact with a relative URL.
Artifact publish(FileServer& server, const std::string& kind, const std::string& platform, const std::string& name,
                 const std::string& body) {
    server.put("/rel/" + name, body);
    return {kind, platform, name, name, sha256_hex(body), body.size()};
}

// A daemon built with the sanitizers is larger than any release a daemon takes (their checks'
// static data alone is hundreds of MB): there a test that publishes it as a release cannot run.
bool fits_a_release(const fs::path& binary) { return fs::file_size(binary) <= remote_update::kCeiling; }
#define SKIP_UNLESS_A_RELEASE(binary) \
    if (!fits_a_release(binary)) GTEST_SKIP() << (binary) << " is larger than a release may be"

std::string cli_stand_in(const std::string& version) { return "#!/bin/sh\necho \"velk " + version + "\"\n"; }

// An installation whose velkd is a private copy, so that an update can replace it, serving.
struct Installation {
    TempDir dir;
    fs::path exe;
    std::unique_ptr<VelkdProcess> daemon;

    explicit Installation(const std::string& extra_config = "") {
        fs::create_directories(dir.path() / "bin");
        exe = dir.path() / "bin" / "velkd";
        // Without its debug information the copy is a tenth of the size, and just as runnable.
        const std::string strip = "objcopy --strip-debug '" + std::string(VELKD_BINARY) + "' '" + exe.string() + "'";
        if (std::system(strip.c_str()) != 0) fs::copy_file(VELKD_BINARY, exe);
        VelkdProcess::Options options;
        options.binary = exe.string();
        options.extra_config = "token = \"" + kTestToken + "\"\n" + extra_config;
        options.env["HOME"] = dir.path().string();
        options.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID", "VELKD_CLIENTS_DIR"};
        daemon = start_healthy(dir.path() / "install", options);
    }
};

sm::DaemonUpdateAck request_update(TypedClient& client, const std::string& manifest_url,
                                   std::optional<std::string> token = std::nullopt) {
    cm::DaemonSelfUpdateFromUrl m;
    m.manifest_url = manifest_url;
    m.token = std::move(token);
    m.refresh_artifacts = true;
    client.send(m);
    auto ack = client.next<sm::DaemonUpdateAck>({}, std::chrono::seconds(60));
    EXPECT_TRUE(ack) << "no daemon_update_ack";
    return ack.value_or(sm::DaemonUpdateAck{});
}

const wire::ClientMessage kListProjects{wire::ClientMessage::Kind::ListProjects};

TEST(SelfUpdate, RefusedReleasesLeaveTheRunningExecutable) {
    SKIP_UNLESS_A_RELEASE(VELKD_NEXT_BINARY);
    Installation inst;
    const std::string before = sha256_hex(read_file(inst.exe));
    FileServer server;
    const std::string next = read_file(VELKD_NEXT_BINARY);
    const std::string cli = cli_stand_in(kNextVersion);

    struct Case {
        std::string name;
        std::vector<Artifact> artifacts;
        std::string expected;
    };
    Artifact good = publish(server, "daemon", "linux-x64", "velkd", next);
    Artifact good_cli = publish(server, "cli", "linux-x64", "velk", cli);
    Artifact wrong_hash = good;
    wrong_hash.sha256 = sha256_hex("something else");
    Artifact oversized = good;
    oversized.size = 536870913;
    Artifact script = publish(server, "daemon", "linux-x64", "velkd.sh", cli);
    Artifact other_platform = good;
    other_platform.platform = "windows-x64";
    Artifact old_build = publish(server, "daemon", "linux-x64", "velkd-same", read_file(inst.exe));
    Artifact gone = good;
    gone.url = "gone";
    server.put("/rel/gone", "not found", "404 Not Found");
    std::vector<Case> cases{
        {"wrong digest", {wrong_hash, good_cli}, "daemon binary download failed: sha256 mismatch for velkd (expected "},
        {"over the ceiling",
         {oversized, good_cli},
         "daemon binary download failed: artifact size 536870913 exceeds remote-update ceiling of 536870912 bytes"},
        {"other platform", {other_platform, good_cli}, "has no daemon artifact for platform linux-x64"},
        {"not an executable", {script, good_cli}, "is not an executable for this machine"},
        {"reports another version", {old_build, good_cli}, "reports version 1.14.2 instead of " + kNextVersion},
        {"no cli", {good}, "has no CLI artifact for platform linux-x64"},
        {"refused download",
         {gone, good_cli},
         "daemon binary download failed: artifact fetch failed: HTTP 404 Not Found: not found"},
    };
    TypedClient client(inst.daemon->port(), kTestToken);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/rel/manifest-" + std::to_string(i) + ".json";
        server.put(path, manifest_json(kNextVersion, c.artifacts));
        auto ack = request_update(client, server.url(path));
        EXPECT_FALSE(ack.ok) << ack.message;
        EXPECT_NE(ack.message.find(c.expected), std::string::npos) << ack.message;
        EXPECT_FALSE(fs::exists(inst.exe.string() + ".new"));
        EXPECT_EQ(sha256_hex(read_file(inst.exe)), before);
    }
    auto missing = request_update(client, server.url("/rel/absent.json"));
    EXPECT_NE(missing.message.find("manifest fetch failed: manifest fetch failed: HTTP 404 Not Found: "),
              std::string::npos)
        << missing.message;
    // Plain http reaches loopback only.
    auto remote = request_update(client, "http://example.invalid/manifest.json");
    EXPECT_NE(remote.message.find("only https is allowed"), std::string::npos) << remote.message;

    ASSERT_TRUE(inst.daemon->running());
    EXPECT_EQ(http_get(inst.daemon->port(), "/health").body, "ok");
    EXPECT_EQ(sha256_hex(read_file(inst.exe)), before);
    // Start-up puts the run-as helper beside the daemon; nothing of the refused downloads stays.
    for (const auto& entry : fs::directory_iterator(inst.exe.parent_path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "velkd" || name == "velk-runas") << "left behind: " << entry.path();
    }
}

// The update token is the manifest host's: an artifact on any other origin (here another port of
// the same host) is fetched without it, one beside the manifest with it.
TEST(SelfUpdate, TheTokenGoesOnlyToTheManifestsOwnOrigin) {
    Installation inst;
    FileServer manifests, elsewhere;
    Artifact remote{"daemon", "linux-x64", "velkd", elsewhere.url("/velkd"), sha256_hex("x"), 1};
    Artifact beside{"daemon", "linux-x64", "velkd", "velkd", sha256_hex("x"), 1};
    elsewhere.put("/velkd", "gone", "404 Not Found");
    manifests.put("/rel/velkd", "gone", "404 Not Found");
    manifests.put("/rel/remote.json", manifest_json(kNextVersion, {remote}));
    manifests.put("/rel/beside.json", manifest_json(kNextVersion, {beside}));
    TypedClient client(inst.daemon->port(), kTestToken);
    auto update = [&](const std::string& path) {
        return request_update(client, manifests.url(path), "update-secret").message;
    };

    auto ack = update("/rel/remote.json");
    EXPECT_NE(ack.find("artifact fetch failed: HTTP 404 Not Found"), std::string::npos) << ack;
    EXPECT_EQ(manifests.authorizations(), std::vector<std::string>{"Bearer update-secret"});
    EXPECT_TRUE(elsewhere.authorizations().empty()) << elsewhere.authorizations().front();

    ack = update("/rel/beside.json");
    EXPECT_NE(ack.find("artifact fetch failed: HTTP 404 Not Found"), std::string::npos) << ack;
    EXPECT_EQ(manifests.authorizations().size(), 3u);
    EXPECT_TRUE(elsewhere.authorizations().empty());
}

// Redirects are followed, ten at most, each hop held to the rules of an update URL; the token
// goes with every hop to the manifest's origin and with none elsewhere.
TEST(SelfUpdate, RedirectsAreFollowedAndTheTokenStaysWithTheManifestsOrigin) {
    Installation inst;
    FileServer manifests, elsewhere;
    Artifact beside{"daemon", "linux-x64", "velkd", "velkd", sha256_hex("x"), 1};
    Artifact remote{"daemon", "linux-x64", "velkd", elsewhere.url("/velkd"), sha256_hex("x"), 1};
    Artifact hopping{"daemon", "linux-x64", "velkd", "hop-velkd", sha256_hex("x"), 1};
    manifests.put("/rel/velkd", "gone", "404 Not Found");
    elsewhere.put("/velkd", "gone", "404 Not Found");
    manifests.redirect("/rel/hop-velkd", elsewhere.url("/velkd"));
    manifests.put("/rel/beside.json", manifest_json(kNextVersion, {beside}));
    manifests.put("/rel/hopping.json", manifest_json(kNextVersion, {hopping}));
    elsewhere.put("/m.json", manifest_json(kNextVersion, {remote}));
    manifests.redirect("/rel/moved.json", "/rel/beside.json");
    manifests.redirect("/rel/away.json", elsewhere.url("/m.json"));
    manifests.redirect("/rel/out.json", "http://example.invalid/m.json");
    for (int n = 1; n <= 11; ++n)
        manifests.redirect("/rel/chain-" + std::to_string(n) + ".json",
                           n == 1 ? "/rel/beside.json" : "/rel/chain-" + std::to_string(n - 1) + ".json");

    struct Case {
        std::string path;
        std::string expected;
        std::string reached;  // a request line the redirect led to, on `at`
        FileServer* at;
    };
    const std::string fetched = "artifact fetch failed: HTTP 404 Not Found";
    const Case cases[] = {
        {"/rel/moved.json", fetched, "GET /rel/velkd HTTP/1.1", &manifests},
        {"/rel/away.json", fetched, "GET /velkd HTTP/1.1", &elsewhere},
        {"/rel/hopping.json", fetched, "GET /velkd HTTP/1.1", &elsewhere},
        {"/rel/chain-10.json", fetched, "GET /rel/beside.json HTTP/1.1", &manifests},
        {"/rel/chain-11.json", "Maximum (10) redirects followed", "GET /rel/chain-1.json HTTP/1.1", &manifests},
        {"/rel/out.json", "only https is allowed", "GET /rel/out.json HTTP/1.1", &manifests},
    };
    TypedClient client(inst.daemon->port(), kTestToken);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto heard = c.at->requests().size();
        const auto ack = request_update(client, manifests.url(c.path), "update-secret");
        EXPECT_FALSE(ack.ok);
        EXPECT_NE(ack.message.find(c.expected), std::string::npos) << ack.message;
        const auto requests = c.at->requests();
        EXPECT_NE(std::find(requests.begin() + static_cast<std::ptrdiff_t>(heard), requests.end(), c.reached),
                  requests.end());
        EXPECT_EQ(manifests.authorizations().size(), manifests.requests().size());
        for (const auto& a : manifests.authorizations()) EXPECT_EQ(a, "Bearer update-secret");
        EXPECT_TRUE(elsewhere.authorizations().empty()) << elsewhere.authorizations().front();
    }
}

// The swap comes before the answer: an executable that cannot be replaced fails the update, and
// the old daemon serves on instead of announcing a restart that never comes.
TEST(SelfUpdate, ASwapThatFailsIsAnsweredAsAFailureAndTheOldDaemonServesOn) {
    SKIP_UNLESS_A_RELEASE(VELKD_NEXT_BINARY);
    Installation inst;
    const std::string before = sha256_hex(read_file(inst.exe));
    // Where the running executable would be kept during the swap, something that cannot be replaced.
    fs::create_directories(inst.exe.string() + ".old/kept");
    FileServer server;
    server.put(
        "/rel/manifest.json",
        manifest_json(kNextVersion, {publish(server, "daemon", "linux-x64", "velkd", read_file(VELKD_NEXT_BINARY)),
                                     publish(server, "cli", "linux-x64", "velk", cli_stand_in(kNextVersion))}));
    TypedClient client(inst.daemon->port(), kTestToken);
    auto ack = request_update(client, server.url("/rel/manifest.json"));
    EXPECT_FALSE(ack.ok) << ack.message;
    EXPECT_EQ(
        ack.message,
        "replacing the running executable failed: failed to remove stale .old binary after 3 attempts: Is a directory");
    EXPECT_EQ(sha256_hex(read_file(inst.exe)), before);
    EXPECT_FALSE(fs::exists(inst.exe.string() + ".new"));
    EXPECT_TRUE(fs::exists(inst.exe.string() + ".old/kept"));
    // Still this daemon, still serving: a request after the answer is served by the same process.
    client.send(kListProjects);
    EXPECT_TRUE(client.next<sm::ProjectList>());
    EXPECT_TRUE(inst.daemon->running());
    EXPECT_EQ(inst.daemon->stderr_text().find("shutting down to hand off"), std::string::npos);
}

// An installation of the old layout whose rollback backup has been damaged: a self-update is
// refused until the backup is whole, and the running executable stays.
TEST(SelfUpdate, RefusedWhileTheRollbackBackupIsNotReady) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin", exe = bin / "velkd";
    fs::create_directories(bin);
    const std::string strip = "objcopy --strip-debug '" + std::string(VELKD_BINARY) + "' '" + exe.string() + "'";
    if (std::system(strip.c_str()) != 0) fs::copy_file(VELKD_BINARY, exe);
    SKIP_UNLESS_A_RELEASE(exe);
    write_file(bin / "velk", cli_stand_in("1.14.2"));
    fs::permissions(bin / "velk", fs::perms::owner_all);
    // No service manager knows the installation.
    fs::create_directories(dir.path() / "tools");
    write_file(dir.path() / "tools" / "systemctl",
               "#!/bin/sh\n[ \"$1\" = show ] && [ \"$3\" = --property=LoadState ] && echo not-found\nexit 0\n");
    fs::permissions(dir.path() / "tools" / "systemctl", fs::perms::owner_all);
    const fs::path config = dir.path() / "home" / "velk" / "Velk" / "config" / "config.toml";
    VelkdProcess::Options options;
    options.binary = exe.string();
    options.write_config = false;
    options.port = free_loopback_port();
    options.args = {"--config", config.string()};
    options.env = {{"PATH", (dir.path() / "tools").string() + ":/usr/bin:/bin"},
                   {"PROGRAMDATA", (dir.path() / "programdata").string()},
                   {"HOME", (dir.path() / "home").string()},
                   {"VELKD_CLIENTS_DIR", (dir.path() / "clients").string()}};
    options.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID"};
    write_file(config, "token = \"" + kTestToken + "\"\nbind = \"127.0.0.1\"\nport = " + std::to_string(options.port) +
                           "\n[cluster]\npeer_port = " + std::to_string(free_loopback_port()) + "\n");
    fs::create_directories(dir.path() / "run");
    const auto daemon = start_healthy(dir.path() / "run", options);
    const fs::path stored_cli = dir.path() / "programdata" / "Pelora" / "migration" / "pre-pelora-backup" / "velk";
    ASSERT_TRUE(fs::exists(stored_cli)) << daemon->stderr_text();
    write_file(stored_cli, read_file(stored_cli) + "#");
    const std::string before = sha256_hex(read_file(exe));

    // The release's own version: what is refused is the change, not the release.
    FileServer server;
    server.put("/rel/manifest.json",
               manifest_json("1.14.2", {publish(server, "daemon", "linux-x64", "velkd", read_file(exe)),
                                        publish(server, "cli", "linux-x64", "velk", cli_stand_in("next"))}));
    TypedClient client(daemon->port(), kTestToken);
    auto ack = request_update(client, server.url("/rel/manifest.json"));
    EXPECT_FALSE(ack.ok) << ack.message;
    EXPECT_EQ(ack.message, "update blocked because rollback backup is not ready; artifact verification failed for " +
                               stored_cli.string());
    EXPECT_EQ(sha256_hex(read_file(exe)), before);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    // The CLI of the release was staged before the gate, and stays staged.
    bool staged = false;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "clients"))
        staged = staged || (e.path().filename() == "velk" && read_file(e.path()) == cli_stand_in("next"));
    EXPECT_TRUE(staged);
    EXPECT_TRUE(daemon->running());
}

// The [cluster] section of a member whose one peer listens on `other`.
std::string cluster_config(const std::string& token, const Uuid& id, int port, int other) {
    return "[cluster]\nnode_id = \"" + id.to_string() + "\"\npeer_port = " + std::to_string(port) +
           "\ncluster_token = \"" + token + "\"\npeers = [\"127.0.0.1:" + std::to_string(other) + "\"]\n";
}

// The peers `p` counts as connected, from its metrics.
int peers_connected(const VelkdProcess& p) {
    auto reply = http_request(p.port(), "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}});
    std::istringstream in(reply.body);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
    return -1;
}

// The daemon that took over an installation after `old` handed off to it: the process the lock
// file names once it is another one and /identify answers. Stopped when the test ends, also when
// a step failed before came_up() was asked: it is nobody's child, and would serve on, holding
// its executable's disk space after the test's folder is gone.
class Replacement {
public:
    explicit Replacement(const VelkdProcess& old) : old_(old), old_pid_(old.pid()) {}
    ~Replacement() {
        if (!held_ && !old_.running())
            await_replacement(
                old_, old_pid_, held_, [] { return true; }, std::chrono::seconds(20));
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool came_up() {
        return await_replacement(old_, old_pid_, held_,
                                 [&] { return http_get(old_.port(), "/identify").status == 200; });
    }
    pid_t pid() const { return held_.pid(); }

private:
    const VelkdProcess& old_;
    pid_t old_pid_;
    HeldProcess held_;
};

TEST(SelfUpdate, GoodReleaseReplacesTheExecutableAndRestartsOntoIt) {
    SKIP_UNLESS_A_RELEASE(VELKD_NEXT_BINARY);
    Installation inst;
    const std::string next = read_file(VELKD_NEXT_BINARY);
    // A stale per-user copy is brought to the new release too.
    fs::create_directories(inst.dir.path() / ".local/bin");
    write_file(inst.dir.path() / ".local/bin/velkd", "old copy");

    FileServer server;
    std::string installer(300000, 'i');
    std::vector<Artifact> artifacts{
        publish(server, "daemon", "linux-x64", "velkd", next),
        publish(server, "cli", "linux-x64", "velk", cli_stand_in(kNextVersion)),
        publish(server, "app_installer", "linux-x64-deb", "velk-app-1.15.0.deb", installer),
        publish(server, "cli", "macos-arm64", "velk-macos", "macos cli"),
    };
    Artifact broken = publish(server, "app_installer", "windows-x64", "velk-setup.exe", "setup");
    broken.sha256 = sha256_hex("not it");
    artifacts.push_back(broken);
    server.put("/rel/manifest.json", manifest_json(kNextVersion, artifacts));

    TypedClient client(inst.daemon->port(), kTestToken);
    const fs::path project_dir = inst.dir.path() / "project";
    fs::create_directories(project_dir);
    cm::CreateProject kept;
    kept.name = "kept";
    kept.working_dir = project_dir.string();
    client.send(kept);
    ASSERT_TRUE(client.next<sm::ProjectCreated>()) << inst.daemon->stderr_text();

    Replacement replacement(*inst.daemon);
    auto ack = request_update(client, server.url("/rel/manifest.json"));
    EXPECT_TRUE(ack.ok) << ack.message << inst.daemon->stderr_text();
    EXPECT_EQ(ack.message, "Daemon and CLI v1.15.0 staged from " + server.url("/rel/manifest.json") +
                               " (warnings: velk-setup.exe: sha256 mismatch for velk-setup.exe (expected " +
                               broken.sha256 + ", got " + sha256_hex("setup") + ")) - restarting shortly.");
    ASSERT_EQ(inst.daemon->wait_exit(), 0) << inst.daemon->stderr_text();
    const std::string log = inst.daemon->stderr_text();
    EXPECT_NE(log.find("daemon update complete - shutting down to hand off to replacement"), std::string::npos) << log;
    EXPECT_NE(log.find("drain complete, handing off to replacement process"), std::string::npos) << log;

    // The executable was swapped in one rename.
    EXPECT_EQ(sha256_hex(read_file(inst.exe)), sha256_hex(next));
    EXPECT_EQ(read_file(inst.dir.path() / ".local/bin/velkd"), next);
    EXPECT_EQ(fs::status(inst.exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    ASSERT_TRUE(replacement.came_up());
    EXPECT_NE(http_get(inst.daemon->port(), "/identify").body.find("\"version\":\"" + kNextVersion + "\""),
              std::string::npos);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(replacement.pid()) + "/exe"), inst.exe);
    // The previous executable was kept beside it until the new one started and tidied it away.
    EXPECT_FALSE(fs::exists(inst.exe.string() + ".old"));

    // The records survived, the new CLI sits beside the daemon, and the store holds the release.
    TypedClient after(inst.daemon->port(), kTestToken);
    after.send(kListProjects);
    auto projects = after.next<sm::ProjectList>();
    ASSERT_TRUE(projects);
    EXPECT_TRUE(std::any_of(projects->projects.begin(), projects->projects.end(),
                            [](const wire::Project& p) { return p.name == "kept"; }));
    EXPECT_TRUE(wait_until([&] { return fs::exists(inst.exe.parent_path() / "velk"); }));
    EXPECT_EQ(read_file(inst.exe.parent_path() / "velk"), cli_stand_in(kNextVersion));
    after.send(wire::ClientMessage(wire::ClientMessage::Kind::ListClientArtifacts));
    auto list = after.next<sm::ClientArtifactList>();
    ASSERT_TRUE(list);
    std::vector<std::string> stored;
    for (const auto& e : list->entries) stored.push_back(e.filename);
    for (std::string name : {"velk", "velk-app-1.15.0.deb", "velk-macos"})
        EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
    EXPECT_EQ(std::find(stored.begin(), stored.end(), "velk-setup.exe"), stored.end());
    auto whole = http_request(inst.daemon->port(), "GET", "/clients/app_installer/linux-x64-deb",
                              {{"Authorization", "Bearer " + kTestToken}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, installer);
    EXPECT_EQ(whole.header("x-velk-version"), "1.15.0");
}

// The cluster side: a client of A updates peer B. A relays the request, reports B's answer, and
// B hands off to the new release after leaving its final snapshot with A, then rejoins on it.
TEST(SelfUpdate, APeerIsUpdatedThroughTheNodeAClientUses) {
    SKIP_UNLESS_A_RELEASE(VELKD_NEXT_BINARY);
    const std::string cluster_token = "update-cluster-secret";
    const Uuid a_id = Uuid::new_v4(), b_id = Uuid::new_v4();
    const int a_peer = free_loopback_port(), b_peer = free_loopback_port();
    Installation b(cluster_config(cluster_token, b_id, b_peer, a_peer));
    TempDir a_dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n" + cluster_config(cluster_token, a_id, a_peer, b_peer);
    const auto started = start_healthy(a_dir.path(), options);
    VelkdProcess& a = *started;
    ASSERT_TRUE(wait_until([&] { return peers_connected(a) == 1 && peers_connected(*b.daemon) == 1; },
                           std::chrono::seconds(90)))
        << a.stderr_text() << b.daemon->stderr_text();

    FileServer server;
    server.put(
        "/rel/manifest.json",
        manifest_json(kNextVersion, {publish(server, "daemon", "linux-x64", "velkd", read_file(VELKD_NEXT_BINARY)),
                                     publish(server, "cli", "linux-x64", "velk", cli_stand_in(kNextVersion))}));
    auto snapshots_from_b = [&] {
        std::istringstream in(a.stderr_text());
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line))
            if (line.find("applying full state snapshot") != std::string::npos &&
                line.find(b_id.to_string()) != std::string::npos)
                ++n;
        return n;
    };
    // The snapshot B sent when the link came up.
    ASSERT_TRUE(wait_until([&] { return snapshots_from_b() >= 1; }, std::chrono::seconds(30))) << a.stderr_text();
    const std::size_t before = snapshots_from_b();

    TypedClient client(a.port(), kTestToken);
    cm::RelayDaemonSelfUpdateFromUrl relay;
    relay.target_node_id = b_id.to_string();
    relay.manifest_url = server.url("/rel/manifest.json");
    Replacement replacement(*b.daemon);
    client.send(relay);
    auto ack = client.next<sm::DaemonUpdateAck>({}, std::chrono::seconds(120));
    ASSERT_TRUE(ack) << a.stderr_text() << b.daemon->stderr_text();
    EXPECT_EQ(ack->node_id, b_id.to_string());
    EXPECT_TRUE(ack->ok) << ack->message;
    EXPECT_NE(ack->message.find("v1.15.0 staged from"), std::string::npos) << ack->message;

    ASSERT_EQ(b.daemon->wait_exit(), 0) << b.daemon->stderr_text();
    const std::string log = b.daemon->stderr_text();
    std::size_t at = 0;
    for (const std::string step :
         {"daemon update complete - shutting down to hand off to replacement", "draining cluster replication",
          "drain: final snapshot sent to all peers", "cluster drain complete - final snapshot sent",
          "drain complete, handing off to replacement process"}) {
        auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << log;
        at = found;
    }
    EXPECT_TRUE(wait_until([&] { return snapshots_from_b() > before; }, std::chrono::seconds(30))) << a.stderr_text();

    ASSERT_TRUE(replacement.came_up());
    // A sees B back, on the new release.
    EXPECT_TRUE(wait_until(
        [&] {
            TypedClient c(a.port(), kTestToken);
            c.send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
            auto status = c.next<sm::ClusterStatus>();
            return status &&
                   std::any_of(status->cluster.peers.begin(), status->cluster.peers.end(),
                               [&](const wire::NodeInfo& n) { return n.id == b_id && n.version == kNextVersion; });
        },
        std::chrono::seconds(90)))
        << a.stderr_text();
}

// A behind peer that is offline is counted, not silently passed over.
TEST(SelfUpdate, ClusterUpdateCountsOfflineNodesItSkips) {
    const std::string cluster_token = "offline-count-secret";
    const Uuid a_id = Uuid::new_v4(), b_id = Uuid::new_v4();
    const int a_peer = free_loopback_port(), b_peer = free_loopback_port();
    TempDir a_dir, b_dir;
    VelkdProcess::Options a_options, b_options;
    a_options.binary = VELKD_NEXT_BINARY;  // this node already runs the release
    a_options.extra_config = "token = \"" + kTestToken + "\"\n" + cluster_config(cluster_token, a_id, a_peer, b_peer);
    b_options.extra_config = "token = \"" + kTestToken + "\"\n" + cluster_config(cluster_token, b_id, b_peer, a_peer);
    const auto a_started = start_healthy(a_dir.path(), a_options);
    const auto b_started = start_healthy(b_dir.path(), b_options);
    VelkdProcess& a = *a_started;
    VelkdProcess& b = *b_started;
    ASSERT_TRUE(wait_until([&] { return peers_connected(a) == 1; }, std::chrono::seconds(90))) << a.stderr_text();
    ASSERT_EQ(b.stop(), 0);
    ASSERT_TRUE(wait_until([&] { return peers_connected(a) == 0; }, std::chrono::seconds(60))) << a.stderr_text();

    FileServer server;
    server.put("/rel/manifest.json", manifest_json(kNextVersion, {}));
    TypedClient client(a.port(), kTestToken);
    cm::ClusterSelfUpdateFromUrl update;
    update.manifest_url = server.url("/rel/manifest.json");
    client.send(update);
    auto ack = client.next<sm::DaemonUpdateAck>({}, std::chrono::seconds(60));
    ASSERT_TRUE(ack) << a.stderr_text();
    EXPECT_TRUE(ack->ok) << ack->message;
    EXPECT_EQ(ack->message, "All nodes already on v" + kNextVersion + " or newer (1 offline node(s) skipped).");
}

}  // namespace
}  // namespace velk::test::self_update
