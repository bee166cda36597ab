// The pure pieces of updating: versions, URLs, manifests, staging and the artifact store.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/update/artifact_route.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/exe_replace.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/stage_artifact.hpp"
#include "support/file_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "util/remote_update.hpp"
#include "util/sha256.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace ru = remote_update;

TEST(RemoteUpdate, ComparesVersionsNumerically) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    for (const auto& c : std::vector<Case>{{"1.14.2", "1.14.10", std::strong_ordering::less},
                                           {"1.14", "1.14.0", std::strong_ordering::equal},
                                           {"v1.15", "1.14.9", std::strong_ordering::greater},
                                           {"1.14.2-beta", "1.14.2", std::strong_ordering::equal},
                                           {"1.x", "1.0", std::strong_ordering::equal},
                                           {"", "0", std::strong_ordering::equal},
                                           {"+2.0", "1.99", std::strong_ordering::greater}}) {
        EXPECT_EQ(ru::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    }
}

TEST(RemoteUpdate, RewritesUrlsOfFormerDistributionHosts) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://velk.dev/", "https://pelora.dev/"},
        {"  https://Download.VELK.dev/releases/manifest.json#top  ",
         "https://download.pelora.dev/releases/manifest.json#top"},
        {"http://download.velk.dev:8080/rel?channel=x", "http://download.pelora.dev:8080/rel?channel=x"},
        {"https://user@velk.dev/a", "https://user@pelora.dev/a"},
        // A host told by its escapes is the host they spell.
        {"https://velk%2Edev/", "https://pelora.dev/"},
        {"https://download%2evelk.dev/m.json", "https://download.pelora.dev/m.json"},
        {"https://pelora.dev/", std::nullopt},
        {"https://mirror.velk.dev/", std::nullopt},
        {"https://elsewhere.example/velk.dev", std::nullopt},
        {"velk.dev/releases", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(ru::rewrite_legacy_update_url(url), want) << url;
}

TEST(RemoteUpdate, ResolvesArtifactUrlsAndGuardsSchemes) {
    const std::string manifest = "https://dl.example/rel/manifest.json";
    EXPECT_EQ(ru::resolve_artifact_url(manifest, "velkd"), "https://dl.example/rel/velkd");
    EXPECT_EQ(ru::resolve_artifact_url(manifest, "/velkd"), "https://dl.example/rel//velkd");
    EXPECT_EQ(ru::resolve_artifact_url(manifest, "HTTPS://x/velkd"), "https://dl.example/rel/HTTPS://x/velkd");
    EXPECT_EQ(ru::resolve_artifact_url(manifest, "https://cdn.example/v"), "https://cdn.example/v");
    EXPECT_EQ(ru::resolve_artifact_url("manifest.json", "velkd"), "velkd");

    EXPECT_NO_THROW(ru::check_artifact_size(536870912));
    EXPECT_THROW(ru::check_artifact_size(536870913), Error);

    for (const char* ok :
         {"https://dl.example/m.json", "http://127.0.0.1:9/m.json", "http://[::1]:9/m", "http://localhost/m"}) {
        EXPECT_NO_THROW(ru::check_update_url(ok)) << ok;
    }
    for (const char* bad : {"http://dl.example/m.json", "http://10.0.0.1/m", "ftp://127.0.0.1/m", "file:///etc/passwd",
                            "http://127.0.0.1.example/m"}) {
        EXPECT_THROW(ru::check_update_url(bad), Error) << bad;
    }
    EXPECT_THROW(ru::self_update_http_client(std::string("tok\nen"), "https://dl.example/m.json"), Error);
    EXPECT_NO_THROW(ru::self_update_http_client(std::string("tok\ten"), "https://dl.example/m.json"));
}

TEST(RemoteUpdate, DownloadsCheckTheDigestAndSendTheToken) {
    FileServer server;
    server.put("/rel/velkd", "new build");
    auto client = ru::self_update_http_client(std::string("s3cret"), server.url("/rel/manifest.json"));
    ru::ArtifactRef good{"velkd", "velkd", sha256_hex("new build"), 9};
    for (auto& c : good.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ru::download_artifact(client, server.url("/rel/manifest.json"), good), "new build");
    EXPECT_EQ(server.authorizations().back(), "Bearer s3cret");
    // An artifact on another origin (another port of the same host) never sees the token.
    FileServer elsewhere;
    elsewhere.put("/velkd", "new build");
    ru::ArtifactRef remote = good;
    remote.url = elsewhere.url("/velkd");
    EXPECT_EQ(ru::download_artifact(client, server.url("/rel/manifest.json"), remote), "new build");
    EXPECT_TRUE(elsewhere.authorizations().empty());

    // The declared size bounds what is read: a body under it is taken (its digest decides), one
    // over it is refused without reading on.
    ru::ArtifactRef roomy = good;
    roomy.size = 100;
    EXPECT_EQ(ru::download_artifact(client, server.url("/rel/manifest.json"), roomy), "new build");
    server.put("/rel/huge", std::string(32u << 20, 'x'));
    ru::ArtifactRef huge{"huge", "huge", sha256_hex("0123456789"), 10};
    try {
        ru::download_artifact(client, server.url("/rel/manifest.json"), huge);
        ADD_FAILURE() << "a body over its declared size must be refused";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "artifact body exceeded its declared size of 10 bytes - refusing");
    }

    ru::ArtifactRef short_digest = good;
    short_digest.sha256.pop_back();
    try {
        ru::download_artifact(client, server.url("/rel/manifest.json"), short_digest);
        ADD_FAILURE() << "a digest one character short must not match";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("sha256 mismatch for velkd (expected ", 0), 0u) << e.what();
    }
    try {
        ru::fetch_manifest_body(client, server.url("/rel/missing.json"));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "manifest fetch failed: HTTP 404 Not Found: ");
    }
}

TEST(Manifest, DecodesTheReleaseRecord) {
    auto m = update::parse_manifest(
        R"({"version":"1.15.0","extra":{"a":[1]},"artifacts":[)"
        R"({"kind":"daemon","platform":"linux-x64","filename":"velkd","sha256":"ab","size":5,"url":"velkd"},)"
        R"({"kind":"daemon","platform":"linux-x64","filename":"second","sha256":"ab","size":5,"url":"x"},)"
        R"(["cli","linux-x64","velk","cd",3,"velk"]]})");
    EXPECT_EQ(m.version, "1.15.0");
    EXPECT_EQ(m.build_date, "");
    ASSERT_EQ(m.artifacts.size(), 3u);
    EXPECT_EQ(update::find_manifest_artifact(m, wire::RemoteArtifactKind::Daemon, "linux-x64")->filename, "velkd");
    EXPECT_EQ(update::find_manifest_artifact(m, wire::RemoteArtifactKind::Cli, "linux-x64")->build_date, "");
    EXPECT_FALSE(update::find_manifest_artifact(m, wire::RemoteArtifactKind::Cli, "Linux-x64"));

    for (
        const char* bad :
        {"{}", R"({"version":"1"})", R"({"version":"1","artifacts":[{"kind":"tool"}]})",
         R"({"version":"1","artifacts":[],"build_date":null})",
         R"({"version":"1","artifacts":[{"kind":"cli","platform":"p","filename":"f","sha256":"s","size":-1,"url":"u"}]})"}) {
        try {
            update::parse_manifest(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "parsing manifest body as JSON (first 200 bytes: " + std::string(bad) + ")");
        }
    }
    std::string page(5000, 'x');
    try {
        update::parse_manifest(page);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "parsing manifest body as JSON (first 200 bytes: " + page.substr(0, 200) + ")");
    }
}

TEST(StageArtifact, OnlyAVerifiedFileReachesItsName) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "slot";
    fs::create_directories(dir / "sub");
    write_file(dir / "velk-1.0.0", "old");
    write_file(dir / "velk-1.0.0.builddate", "2025-01-01T00:00:00Z");

    // A piece at a time: offset 0 starts afresh, later pieces continue.
    auto first = update::stage_artifact_file(dir, "velk-1.1.0", "2026-01-01T00:00:00Z", 0, "hello ", false, "");
    EXPECT_FALSE(first.final);
    EXPECT_THROW(update::stage_artifact_file(dir, "velk-1.1.0", "", 6, "world", true, sha256_hex("nope")), Error);
    EXPECT_FALSE(fs::exists(dir / "velk-1.1.0.partial"));
    EXPECT_EQ(read_file(dir / "velk-1.0.0"), "old");

    update::stage_artifact_file(dir, "velk-1.1.0", "", 0, "hello ", false, "");
    std::string digest = sha256_hex("hello world");
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto done = update::stage_artifact_file(dir, "velk-1.1.0", "2026-01-01T00:00:00Z", 6, "world", true, digest);
    ASSERT_TRUE(done.final);
    EXPECT_EQ(done.message, "staged velk-1.1.0 (11 bytes); cleaned 2 stale sibling(s)");
    EXPECT_EQ(read_file(dir / "velk-1.1.0"), "hello world");
    EXPECT_EQ(read_file(dir / "velk-1.1.0.builddate"), "2026-01-01T00:00:00Z");
    EXPECT_FALSE(fs::exists(dir / "velk-1.0.0"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));

    for (const char* name : {"", "../x", "..\\x", "a/b", ".."}) {
        EXPECT_THROW(update::stage_artifact_file(dir, name, "", 0, "x", true, sha256_hex("x")), Error) << name;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST(ExeReplace, SwapKeepsThePreviousFileAndRefusesForeignOnes) {
    TempDir tmp;
    const fs::path exe = tmp.path() / "velkd";
    write_file(exe, "running");
    write_file(exe.string() + ".old", "older still");
    const fs::path staged = update::staged_exe_path(exe);
    update::write_staged_executable(staged, "next");
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755));
    // A shell script is no executable for this machine, whatever its mode.
    EXPECT_THROW(update::check_staged_executable(staged, "1.15.0"), Error);
    update::replace_executable(exe, staged);
    EXPECT_EQ(read_file(exe), "next");
    EXPECT_EQ(read_file(exe.string() + ".old"), "running");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(update::daemon_binary_dir("linux-x64")->filename(), "linux-x64");
    EXPECT_FALSE(update::daemon_binary_dir("darwin-arm64"));
    EXPECT_FALSE(update::daemon_binary_dir("Windows-x64"));
}

// A swap that cannot be made leaves the running executable where and as it was, and says why.
TEST(ExeReplace, FailuresNameTheStepAndKeepTheRunningFile) {
    TempDir tmp;
    const fs::path exe = tmp.path() / "velkd";
    const fs::path staged = update::staged_exe_path(exe);
    write_file(exe, "running");
    LogCapture log;
    // Nothing staged: the new file cannot take the executable's place.
    try {
        update::replace_executable(exe, staged);
        ADD_FAILURE() << "no staged file, yet the swap succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to place new binary: No such file or directory");
    }
    EXPECT_EQ(read_file(exe), "running");
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    // A backup that cannot be removed is tried three times, a second apart.
    update::write_staged_executable(staged, "next");
    fs::create_directories(exe.string() + ".old/kept");
    try {
        update::replace_executable(exe, staged);
        ADD_FAILURE() << "the backup stayed, yet the swap succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to remove stale .old binary after 3 attempts: Is a directory");
    }
    EXPECT_EQ(log.count("failed to remove .old binary; retrying"), 2u);
    EXPECT_TRUE(log.has("failed to remove .old binary; retrying attempt=1 error=\"Is a directory\""));
    EXPECT_EQ(read_file(exe), "running");
    EXPECT_EQ(read_file(staged), "next");
}

TEST(ArtifactStore, PicksVersionsAndRanges) {
    TempDir tmp;
    ScopedEnv clients{{"VELKD_CLIENTS_DIR", tmp.path().string()}};
    const fs::path slot = tmp.path() / "cli/linux-x64";
    fs::create_directories(slot);
    write_file(slot / "a", "A");
    write_file(slot / "a.builddate", "2025-01-02T00:00:00Z");
    write_file(slot / "b", "B");
    write_file(slot / "b.builddate", "2025-01-01T00:00:00Z");
    EXPECT_EQ(update::pick_slot_artifact(slot)->filename(), "a");
    write_file(slot / "velk-1.14.2", "own");
    EXPECT_EQ(update::pick_slot_artifact(slot)->filename(), "velk-1.14.2");
    fs::create_directories(tmp.path() / "android");
    write_file(tmp.path() / "android/empty.apk", "");
    write_file(tmp.path() / "android/only.BuildDate", "x");
    EXPECT_FALSE(update::load_client_artifact(wire::ArtifactKind::AndroidApk, "android-arm64"));
    EXPECT_FALSE(update::artifact_slot(wire::ArtifactKind::AppInstaller, "linux-arm64"));
    EXPECT_FALSE(update::artifact_slot(wire::ArtifactKind::Cli, "Windows-x64"));
    EXPECT_EQ(update::count_client_artifacts(), 1u);
    for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{{"velk-1.14.2-x64.exe", "1.14.2"},
                                                                              {"tool-10.2.3.4.zip", "10.2.3.4"},
                                                                              {"velk-2.0-build-3.1.7.msi", "3.1.7"},
                                                                              {"app-2.0.exe", "1.14.2"},
                                                                              {"velk.exe", "1.14.2"}}) {
        EXPECT_EQ(update::artifact_version(name), want) << name;
    }
    struct Range {
        const char* header;
        std::optional<std::uint64_t> start;
    };
    for (const auto& c : std::vector<Range>{{"bytes=100-", 100},
                                            {" bytes=+7- ", 7},
                                            {"bytes=0-", std::nullopt},
                                            {"bytes=5000-", std::nullopt},
                                            {"bytes=100-200", std::nullopt},
                                            {"bytes=-500", std::nullopt},
                                            {"bytes=1-,5-", std::nullopt},
                                            {"items=1-", std::nullopt},
                                            {"bytes=99999999999999999999999-", std::nullopt}}) {
        EXPECT_EQ(update::parse_range_start(std::string_view(c.header), 5000), c.start) << c.header;
    }
}

}  // namespace
}  // namespace velk::test
