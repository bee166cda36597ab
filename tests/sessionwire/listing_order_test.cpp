// Sort keys of project file listings and of discovery results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/listing_order.hpp"

namespace {

using namespace velk::wire;

// Checks the comparator for project files, the lowercase mapping its names go through, and the
// rank of a discovery source. entry() builds a record with a path under /p/, and sorted_paths()
// sorts such records and returns their paths, so an expected order reads as a plain list.
FsEntry entry(std::string name, FsEntryKind kind, bool symlink_dir = false) {
    FsEntry e;
    // Built before name is moved from in the next line.
    e.path = "/p/" + name;
    e.name = std::move(name);
    e.kind = kind;
    e.is_symlink_dir = symlink_dir;
    return e;
}

std::vector<std::string> sorted_paths(std::vector<FsEntry> entries) {
    // The sort must be stable: entries that the comparator holds equal keep the order in which
    // they came.
    std::stable_sort(entries.begin(), entries.end(), project_file_order);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

TEST(ProjectFileOrder, DirectoriesFirstThenCaseInsensitiveNames) {
    // Only a real directory goes to the front. A symlink sorts among the files, even when it
    // points to a directory.
    auto got = sorted_paths({entry("Gamma", FsEntryKind::Symlink), entry("alpha", FsEntryKind::File),
                             entry("zeta", FsEntryKind::Dir), entry("Beta", FsEntryKind::File),
                             entry("link-to-dir", FsEntryKind::Symlink, true), entry("Apps", FsEntryKind::Dir)});
    EXPECT_EQ(got,
              (std::vector<std::string>{"/p/Apps", "/p/zeta", "/p/alpha", "/p/Beta", "/p/Gamma", "/p/link-to-dir"}));
}

TEST(ProjectFileOrder, EqualLowerCaseNamesKeepTheirReadOrder) {
    auto first = entry("readme", FsEntryKind::File);
    auto second = entry("README", FsEntryKind::File);
    second.path = "/p/README-second";
    // False both ways means equal, so neither the original case nor the differing path breaks the
    // tie.
    EXPECT_FALSE(project_file_order(first, second));
    EXPECT_FALSE(project_file_order(second, first));
    EXPECT_EQ(sorted_paths({second, first}), (std::vector<std::string>{"/p/README-second", "/p/readme"}));
    EXPECT_TRUE(sorted_paths({}).empty());
    EXPECT_EQ(sorted_paths({first}), (std::vector<std::string>{"/p/readme"}));
}

TEST(ProjectFileOrder, PrefixAndByteOrder) {
    EXPECT_TRUE(project_file_order(entry("ab", FsEntryKind::File), entry("abc", FsEntryKind::File)));
    // Lowered first: "Z" compares as "z" (0x7a), after "_" (0x5f); non-ASCII bytes come after ASCII.
    EXPECT_TRUE(project_file_order(entry("_", FsEntryKind::File), entry("Z", FsEntryKind::File)));
    EXPECT_FALSE(project_file_order(entry("Z", FsEntryKind::File), entry("_", FsEntryKind::File)));
    // "É" lowers to "é", whose first byte 0xc3 is greater than "z" (0x7a).
    EXPECT_TRUE(project_file_order(entry("zz", FsEntryKind::File), entry("Éa", FsEntryKind::File)));
}

TEST(UnicodeLowercase, FullMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC-xyz_09", "abc-xyz_09"},
        {"ÉCOLE", "école"},
        {"İstanbul", "i\xCC\x87stanbul"},
        {"ΟΔΟΣ", "οδος"},
        {"ΣΑ", "σα"},
        {"Σ", "σ"},
        {"ΑΣ.", "ας."},
        {"ΑΣ'Α", "ασ'α"},
        {"ẞ", "ß"},
        {"\xff"
         "A",
         "\xff"
         "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

TEST(DiscoverySourceRank, ExactSourcesRankFirst) {
    struct Case {
        std::optional<std::string> source;
        int rank;
    };
    // The match is exact: other case, a trailing space, an empty text and no source at all share
    // the last rank, 5.
    const Case cases[] = {{"tailscale", 0},  {"lan", 1}, {"localhost", 2}, {"docker", 3}, {"subnet", 4},
                          {std::nullopt, 5}, {"LAN", 5}, {"mdns", 5},      {"", 5},       {"lan ", 5}};
    for (const auto& c : cases) EXPECT_EQ(discovery_source_rank(c.source), c.rank) << c.source.value_or("(none)");
}

}  // namespace
