// Object keys, the manifest file and the local side of remote deletions.
#include <gtest/gtest.h>

#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/sync_keys.hpp"
#include "daemon/notes/sync_manifest.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace velk::notes {
namespace {

using test::TempDir;

TEST(SyncKeys, PercentDecodeSegment) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"100%.md", "100%.md"}, {"50%zz", "50%zz"},    {"a%4", "a%4"},     {"%4a%4A", "JJ"},
        {"%C3%A9", "\xc3\xa9"}, {"%E9", std::nullopt}, {"a%2525", "a%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_segment(c.in), c.out) << c.in;
}

TEST(SyncKeys, KeysAndPaths) {
    EXPECT_EQ(decode_s3_key("a%41.md"), fs::path("aA.md"));
    EXPECT_EQ(decode_s3_key("dir/"), fs::path("dir"));
    EXPECT_EQ(decode_s3_key(""), fs::path());
    for (const char* bad : {"%2E%2E/x", "a%2Fb", "a//b", "../../x"}) EXPECT_FALSE(decode_s3_key(bad)) << bad;
    // A backslash is a character of a name, never a separator.
    EXPECT_EQ(decode_s3_key("a/%5C"), fs::path("a") / "\\");
    EXPECT_EQ(decode_s3_key("direct\\back.md"), fs::path("direct\\back.md"));

    TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    EXPECT_EQ(s3_key_for_path(root, root / "sub" / "a%41.md"), "sub/a%2541.md");
    EXPECT_EQ(s3_key_for_path(root, root / "sub dir" / "a+b 100%.md"), "sub dir/a+b 100%.md");
    EXPECT_EQ(s3_key_for_path(root, root), "");
    try {
        s3_key_for_path(root, root / "bad\x01name.md");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid note name for S3 key: bad\x01name.md");
    }
    try {
        s3_key_for_path(root, "/elsewhere/x.md");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "path /elsewhere/x.md is outside the vault");
    }

    test::write_file(root / "50%.md", "x");
    EXPECT_EQ(canonical_for_over_encoded(root, "50%25.md"), fs::path("50%.md"));
    EXPECT_FALSE(canonical_for_over_encoded(root, "plain.md"));
    EXPECT_FALSE(canonical_for_over_encoded(root, "x%2520y.md"));  // decoded name does not exist
    EXPECT_FALSE(canonical_for_over_encoded(root, "%252E%252E"));
}

TEST(SyncKeys, EveryNameReadsBackAsItself) {
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {
        {"plain.md", "plain.md"},
        {"100% done.md", "100% done.md"},
        {"100%25 done.md", "100%2525 done.md"},
        {"%41%zz%4", "%2541%zz%4"},
        {"%%41", "%%2541"},
        {"a%2Fb.md", "a%252Fb.md"},
        {"dir%20x/50%2525.md", "dir%2520x/50%252525.md"},
        {"caf\xc3\xa9 +1.md", "caf\xc3\xa9 +1.md"},
        {"direct\\back.md", "direct\\back.md"},
        {"a\\b%41.md", "a\\b%2541.md"},
    };
    TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    for (const auto& c : cases) {
        EXPECT_EQ(encode_s3_key(c.name), c.key) << c.name;
        EXPECT_EQ(decode_s3_key(c.key), fs::path(c.name)) << c.name;
        EXPECT_TRUE(name_round_trips(root, c.name)) << c.name;
    }
    EXPECT_EQ(s3_key_for_path(root, root / "sub" / "direct\\back.md"), "sub/direct\\back.md");
}

TEST(SyncManifest, FileFormatAndTolerantReading) {
    SyncManifest m;
    m.version = 1;
    EXPECT_EQ(serialize_sync_manifest(m), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
    m.entries = {{"b.md", "bb"}, {"a \"q\".md", "aa"}};
    auto text = serialize_sync_manifest(m);
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"entries\": {\n    \"a \\\"q\\\".md\": \"aa\",\n    \"b.md\": \"bb\"\n  }\n}");
    EXPECT_EQ(parse_sync_manifest(text), m);
    EXPECT_EQ(parse_sync_manifest(R"({"version":1})"), SyncManifest{});
    EXPECT_EQ(parse_sync_manifest("not json"), SyncManifest{});
    EXPECT_EQ(parse_sync_manifest(R"({"version":7,"entries":{},"extra":1})").version, 7u);

    TempDir tmp;
    save_sync_manifest(tmp.path(), m);
    EXPECT_EQ(load_sync_manifest(tmp.path()), m);
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), kManifestName);
}

TEST(SyncManifest, RemoteDeletionsKeepLocalEdits) {
    TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    test::write_file(root / "same.md", "same");
    test::write_file(root / "edited.md", "edited locally");
    fs::create_directory(root / "dir");
    SyncManifest m;
    m.entries = {{"same.md", sha256_hex("same")}, {"edited.md", sha256_hex("old")}, {"gone.md", sha256_hex("x")},
                 {"dir", sha256_hex("x")},        {"listed.md", sha256_hex("x")},   {"../escape.md", sha256_hex("x")}};
    auto plan = remote_deletions_to_apply(root, m, {"listed.md"});
    EXPECT_EQ(plan.delete_files, std::vector<fs::path>{root / "same.md"});
    EXPECT_EQ(plan.forget_keys, (std::vector<std::string>{"../escape.md", "dir", "gone.md", "same.md"}));

    test::write_file(root / "a" / "b" / "c.md", "x");
    test::write_file(root / "k" / "keep.md", "x");
    test::write_file(root / "k" / "l" / "c.md", "x");
    fs::remove(root / "a" / "b" / "c.md");
    prune_empty_parents(root, root / "a" / "b" / "c.md");
    EXPECT_FALSE(fs::exists(root / "a"));
    fs::remove(root / "k" / "l" / "c.md");
    prune_empty_parents(root, root / "k" / "l" / "c.md");
    EXPECT_TRUE(fs::exists(root / "k" / "keep.md"));
    EXPECT_FALSE(fs::exists(root / "k" / "l"));
    EXPECT_TRUE(fs::exists(root));
}

}  // namespace
}  // namespace velk::notes
