// Client artifacts staged on a real velkd, served over HTTP with ranges and headers, and over the
// WebSocket in chunks.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/sha256.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

namespace cm = wire::client_message;
namespace sm = wire::server_message;

// A daemon whose staged client artifacts are the files of `clients`.
class ClientArtifacts : public DaemonTest {
protected:
    fs::path clients = dir.path() / "clients";

    void start() {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        options.env["VELKD_CLIENTS_DIR"] = clients.string();
        start_daemon(options, "install");
    }
    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_request(daemon->port(), "GET", target, headers);
    }
    static sm::ClientArtifactList listed(TypedClient& client) {
        client.send(wire::ClientMessage(wire::ClientMessage::Kind::ListClientArtifacts));
        auto list = client.next<sm::ClientArtifactList>();
        EXPECT_TRUE(list) << "no client_artifact_list";
        return list.value_or(sm::ClientArtifactList{});
    }
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

TEST_F(ClientArtifacts, ServedWholeAndByRangeWithTheirHeaders) {
    const std::string body = pattern(5000);
    fs::create_directories(clients / "cli/linux-x64");
    write_file(clients / "cli/linux-x64/velk-1.14.2-linux", body);
    // Leftovers of an unfinished staging are never served.
    write_file(clients / "cli/linux-x64/velk-1.16.0.partial", "half");
    fs::create_directories(clients / "app/linux-x64-deb");
    write_file(clients / "app/linux-x64-deb/velk.tmp", "half");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string auth = "Bearer " + kTestToken;

    auto whole = get("/clients/cli/linux-x64", {{"Authorization", auth}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("x-velk-sha256"), sha256_hex(body));
    EXPECT_EQ(whole.header("x-velk-filename"), "velk-1.14.2-linux");
    EXPECT_EQ(whole.header("x-velk-version"), "1.14.2");
    EXPECT_EQ(whole.header("content-length"), "5000");

    // The token may also come in the query; the header decides when both are given.
    EXPECT_EQ(get("/clients/cli/linux-x64?token=" + kTestToken).status, 200);
    EXPECT_EQ(get("/clients/cli/linux-x64?token=wrong", {{"Authorization", auth}}).status, 200);

    struct RangeCase {
        std::string range;
        int status;
        std::size_t from;
    };
    for (const auto& c : std::vector<RangeCase>{{"bytes=100-", 206, 100},
                                                {"bytes=0-", 200, 0},
                                                {"bytes=5000-", 200, 0},
                                                {"bytes=100-200", 200, 0},
                                                {"bytes=1-,5-", 200, 0},
                                                {"bytes=-500", 200, 0}}) {
        SCOPED_TRACE(c.range);
        auto r = get("/clients/cli/linux-x64", {{"Authorization", auth}, {"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, body.substr(c.from));
        EXPECT_EQ(r.header("x-velk-sha256"), sha256_hex(body));
        EXPECT_EQ(r.header("content-length"), std::to_string(5000 - c.from));
        if (c.status == 206) {
            EXPECT_EQ(r.header("content-range"), "bytes 100-4999/5000");
        }
    }

    struct Refusal {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Refusal>{
             {"/clients/cli/linux-x64", {}, 401, "invalid token"},
             {"/clients/cli/linux-x64", {{"Authorization", "bearer " + kTestToken}}, 401, "invalid token"},
             {"/clients/CLI/linux-x64", {{"Authorization", auth}}, 400, "unknown kind: CLI"},
             {"/clients/cli/linux-x64-deb", {{"Authorization", auth}}, 404, "artifact not staged"},
             {"/clients/app_installer/linux-x64-deb", {{"Authorization", auth}}, 404, "artifact not staged"},
             {"/clients/cli/..%2F..%2Fetc", {{"Authorization", auth}}, 404, "artifact not staged"},
             {"/clients/cli/../../etc/passwd", {{"Authorization", auth}}, 404, ""},
         }) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST_F(ClientArtifacts, ListedAndDownloadedInChunksOverTheWebSocket) {
    const std::string body = pattern(262145);
    fs::create_directories(clients / "android");
    write_file(clients / "android/velk-2.0.1.apk", body);
    fs::create_directories(clients / "cli/linux-x64");
    write_file(clients / "cli/linux-x64/velk", "#!/bin/sh\n");
    write_file(clients / "cli/linux-x64/velk.builddate", " 2026-12-01T00:00:00Z\n");
    ASSERT_NO_FATAL_FAILURE(start());

    TypedClient client(daemon->port(), kTestToken);
    const auto list = listed(client);
    // Table order: the CLI slots come first, the Android package last.
    auto at = [&](const std::string& filename) {
        for (std::size_t i = 0; i < list.entries.size(); ++i)
            if (list.entries[i].filename == filename) return i;
        return list.entries.size();
    };
    const auto cli = at("velk");
    const auto apk = at("velk-2.0.1.apk");
    ASSERT_LT(cli, list.entries.size());
    ASSERT_LT(apk, list.entries.size());
    EXPECT_LT(cli, apk);
    EXPECT_EQ(list.entries[cli].build_date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(list.entries[apk].version, "2.0.1");

    client.send(cm::DownloadClientArtifact{wire::ArtifactKind::AndroidApk, "android-arm64"});
    std::string received;
    for (int i = 0; i < 2; ++i) {
        auto chunk = client.next<sm::ClientArtifactChunk>();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->offset, received.size());
        EXPECT_EQ(chunk->total_size, 262145u);
        EXPECT_EQ(chunk->last, i == 1);
        EXPECT_EQ(chunk->sha256, sha256_hex(body));
        received.append(chunk->data.begin(), chunk->data.end());
    }
    EXPECT_EQ(received, body);

    client.send(cm::DownloadClientArtifact{wire::ArtifactKind::Cli, "android-arm64"});
    auto error = client.next<sm::ClientArtifactError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "no client artifact staged for this kind/platform");
    EXPECT_EQ(error->platform, "android-arm64");
}

// What may be a slot's artifact: a regular file, also behind a link, whose extension is not
// "builddate" in any case; a name whose only dot leads has no extension.
TEST_F(ClientArtifacts, CandidatesAreRegularFilesLinksIncludedButNotSidecars) {
    fs::create_directories(clients / "app/linux-x64");
    write_file(dir.path() / "elsewhere.bin", "linked");
    fs::create_symlink(dir.path() / "elsewhere.bin", clients / "app/linux-x64/app.bin");
    write_file(clients / "app/linux-x64/app.bin.builddate", "2026-11-01T00:00:00Z");
    write_file(clients / "app/linux-x64/NOTES.BuildDate", "2026");
    fs::create_directories(clients / "app/macos-arm64");
    write_file(clients / "app/macos-arm64/.builddate", "dotfile");
    fs::create_directories(clients / "app/windows-x64/sub");
    fs::create_symlink(dir.path() / "missing", clients / "app/windows-x64/dangling");
    ASSERT_NO_FATAL_FAILURE(start());

    TypedClient client(daemon->port(), kTestToken);
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& e : listed(client).entries) names.emplace_back(e.platform, e.filename);
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"linux-x64", "app.bin"},
                                                                       {"macos-arm64", ".builddate"}}));
    auto linked = get("/clients/app_installer/linux-x64", {{"Authorization", "Bearer " + kTestToken}});
    EXPECT_EQ(linked.status, 200);
    EXPECT_EQ(linked.body, "linked");
}

}  // namespace
}  // namespace velk::test
