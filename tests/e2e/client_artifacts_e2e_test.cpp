// Client artifacts staged on a real velkd, served over HTTP with ranges and headers, and over the
// WebSocket in chunks.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

struct Store {
    TempDir dir;
    fs::path clients = dir.path() / "clients";
    std::unique_ptr<VelkdProcess> daemon;

    void start() {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        options.env["VELKD_CLIENTS_DIR"] = clients.string();
        daemon = std::make_unique<VelkdProcess>(dir.path() / "install", options);
        daemon->start();
        ASSERT_TRUE(daemon->wait_healthy()) << daemon->stderr_text();
    }
    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_request(daemon->port(), "GET", target, headers);
    }
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

TEST(ClientArtifacts, ServedWholeAndByRangeWithTheirHeaders) {
    Store store;
    const std::string body = pattern(5000);
    fs::create_directories(store.clients / "cli/linux-x64");
    write_file(store.clients / "cli/linux-x64/velk-1.14.2-linux", body);
    // Leftovers of an unfinished staging are never served.
    write_file(store.clients / "cli/linux-x64/velk-1.16.0.partial", "half");
    fs::create_directories(store.clients / "app/linux-x64-deb");
    write_file(store.clients / "app/linux-x64-deb/velk.tmp", "half");
    store.start();
    const std::string auth = "Bearer " + kTestToken;

    auto whole = store.get("/clients/cli/linux-x64", {{"Authorization", auth}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("x-velk-sha256"), sha256_hex(body));
    EXPECT_EQ(whole.header("x-velk-filename"), "velk-1.14.2-linux");
    EXPECT_EQ(whole.header("x-velk-version"), "1.14.2");
    EXPECT_EQ(whole.header("content-length"), "5000");

    // The token may also come in the query; the header decides when both are given.
    EXPECT_EQ(store.get("/clients/cli/linux-x64?token=" + kTestToken).status, 200);
    EXPECT_EQ(store.get("/clients/cli/linux-x64?token=wrong", {{"Authorization", auth}}).status, 200);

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
        auto r = store.get("/clients/cli/linux-x64", {{"Authorization", auth}, {"Range", c.range}});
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
        auto r = store.get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(ClientArtifacts, ListedAndDownloadedInChunksOverTheWebSocket) {
    Store store;
    const std::string body = pattern(262145);
    fs::create_directories(store.clients / "android");
    write_file(store.clients / "android/velk-2.0.1.apk", body);
    fs::create_directories(store.clients / "cli/linux-x64");
    write_file(store.clients / "cli/linux-x64/velk", "#!/bin/sh\n");
    write_file(store.clients / "cli/linux-x64/velk.builddate", " 2026-12-01T00:00:00Z\n");
    store.start();

    WsTestClient client(store.daemon->port(), kTestToken);
    client.send_text(R"({"type":"list_client_artifacts"})");
    auto list = client.next_of_type("client_artifact_list");
    ASSERT_TRUE(list) << store.daemon->stderr_text();
    // Table order: the CLI slots come first, the Android package last.
    auto cli = list->find("\"filename\":\"velk\"");
    auto apk = list->find("\"filename\":\"velk-2.0.1.apk\"");
    ASSERT_NE(cli, std::string::npos) << *list;
    ASSERT_NE(apk, std::string::npos) << *list;
    EXPECT_LT(cli, apk);
    EXPECT_NE(list->find("\"build_date\":\"2026-12-01T00:00:00Z\""), std::string::npos) << *list;
    EXPECT_NE(list->find("\"version\":\"2.0.1\""), std::string::npos) << *list;

    client.send_text(R"({"type":"download_client_artifact","kind":"android_apk","platform":"android-arm64"})");
    std::string received;
    for (int i = 0; i < 2; ++i) {
        auto chunk = client.next_of_type("client_artifact_chunk");
        ASSERT_TRUE(chunk);
        EXPECT_EQ(json_field(*chunk, "offset"), std::to_string(received.size()));
        EXPECT_EQ(json_field(*chunk, "total_size"), "262145");
        EXPECT_EQ(json_field(*chunk, "last"), i == 1 ? "true" : "false");
        EXPECT_EQ(json_field(*chunk, "sha256"), sha256_hex(body));
        received += base64_decode(json_field(*chunk, "data").value_or(""));
    }
    EXPECT_EQ(received, body);

    client.send_text(R"({"type":"download_client_artifact","kind":"cli","platform":"android-arm64"})");
    auto error = client.next_of_type("client_artifact_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(json_field(*error, "message"), "no client artifact staged for this kind/platform");
    EXPECT_EQ(json_field(*error, "platform"), "android-arm64");
}

// What may be a slot's artifact: a regular file, also behind a link, whose extension is not
// "builddate" in any case; a name whose only dot leads has no extension.
TEST(ClientArtifacts, CandidatesAreRegularFilesLinksIncludedButNotSidecars) {
    Store store;
    fs::create_directories(store.clients / "app/linux-x64");
    write_file(store.dir.path() / "elsewhere.bin", "linked");
    fs::create_symlink(store.dir.path() / "elsewhere.bin", store.clients / "app/linux-x64/app.bin");
    write_file(store.clients / "app/linux-x64/app.bin.builddate", "2026-11-01T00:00:00Z");
    write_file(store.clients / "app/linux-x64/NOTES.BuildDate", "2026");
    fs::create_directories(store.clients / "app/macos-arm64");
    write_file(store.clients / "app/macos-arm64/.builddate", "dotfile");
    fs::create_directories(store.clients / "app/windows-x64/sub");
    fs::create_symlink(store.dir.path() / "missing", store.clients / "app/windows-x64/dangling");
    store.start();

    WsTestClient client(store.daemon->port(), kTestToken);
    client.send_text(R"({"type":"list_client_artifacts"})");
    auto list = client.next_of_type("client_artifact_list");
    ASSERT_TRUE(list) << store.daemon->stderr_text();
    const auto reply = wire::deserialize_server_message(*list);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& e : reply.get_if<wire::server_message::ClientArtifactList>()->entries)
        listed.emplace_back(e.platform, e.filename);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"linux-x64", "app.bin"}, {"macos-arm64", ".builddate"}}));
    auto linked = store.get("/clients/app_installer/linux-x64", {{"Authorization", "Bearer " + kTestToken}});
    EXPECT_EQ(linked.status, 200);
    EXPECT_EQ(linked.body, "linked");
}

}  // namespace
}  // namespace velk::test
