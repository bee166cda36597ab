// Keys of config.toml that no record knows: not used, named with their line and the key they
// most likely mean, and written back by every save where they stood, as they were written.
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_reader.hpp"
#include "daemon/config/unknown_keys.hpp"
#include "util/nearest_name.hpp"

namespace velk {
namespace {

// One trip through the reader and the writer, as a load followed by a save makes.
std::string rewritten(const std::string& text) { return serialize_daemon_config(deserialize_daemon_config(text)); }

// `text` holds each of `parts` in this order.
::testing::AssertionResult holds_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // Moves past each part once it is found, so parts can't overlap, and a part listed twice has
    // to occur twice.
    std::size_t at = 0;
    for (const auto& part : parts) {
        const auto found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "no `" << part << "` after offset " << at << " in:\n" << text;
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

// A file and the pieces its rewritten form must hold. Text the writer adds between two pieces
// doesn't matter; text inside a piece has to match exactly, so a piece that spans several lines
// pins an unknown key between its neighbours.
struct KeptCase {
    std::string name;
    std::string file;
    std::vector<std::string> written;  // in the rewritten file, in this order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class UnknownKeysKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(UnknownKeysKept, AreWrittenBackWhereTheyStoodAsWritten) {
    const auto& c = GetParam();
    const std::string once = rewritten(c.file);
    EXPECT_TRUE(holds_in_order(once, c.written));
    // What the rewritten file says is what the first said: the same known values, the same keys kept.
    EXPECT_EQ(deserialize_daemon_config(once), deserialize_daemon_config(c.file)) << once;
    // A second trip has to change nothing, or keys would drift a little further with every save.
    EXPECT_EQ(rewritten(once), once);
}

// Unknown values are kept as text and not as parsed values: 0x10 doesn't become 16, single quotes
// stay single, and comments inside an array or after a value remain. The writer still orders its
// own output: in the last case a.c moves up beside a.b, and the inline cluster table becomes a
// [cluster] section that holds its unknown key.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownKeysKept,
    ::testing::Values(
        KeptCase{"RootKeyAndSectionWithTheirComments",
                 "bind = \"127.0.0.1\"\nlog_fliter = \"info\"   # was: debug\nport = 9200\n"
                 "[tunel]\nenabled = true\n# relay of our own\nrelay_url = "
                 "'https://relay.test/'\n\n[update]\nauto_check = false\n",
                 {"bind = \"127.0.0.1\"\nlog_fliter = \"info\"   # was: debug\nport = 9200\n",
                  "\n[tunel]\nenabled = true\n# relay of our own\nrelay_url = 'https://relay.test/'\n\n[update]\n",
                  "auto_check = false\n"}},
        KeptCase{"FirstOfItsTableAndValuesOverLines",
                 "zz_first = [\n  1,   # one\n  2,\n]\nbind = \"0.0.0.0\"\ntext = \"\"\"\nline\n\"\"\"\n",
                 {"zz_first = [\n  1,   # one\n  2,\n]\nbind = \"0.0.0.0\"\ntext = \"\"\"\nline\n\"\"\"\nport = "}},
        KeptCase{
            "InASectionAndInAListEntry",
            "[cluster]\npeer_port = 9180\npeer_prot = 0x10\n[[commands]]\nname = \"a\"\nprogram = \"/bin/sh\"\nenabeld "
            "= false\n"
            "[[commands]]\nname = \"b\"\nprogram = \"/bin/sh\"\n",
            {"[cluster]\n", "peer_port = 9180\npeer_prot = 0x10\n",
             "[[commands]]\nname = \"a\"\nprogram = \"/bin/sh\"\nenabeld = false\n", "[[commands]]\nname = \"b\"\n"}},
        KeptCase{"SectionsOfSectionsAndListsOfTables",
                 "[agents.claud]\nbin = \"x\"\n[[plugins]]\nn = 1\n[[plugins]]\nn = 2\n[tunel.sub]\nq = 1\n",
                 {"[agents.claud]\nbin = \"x\"\n", "[[plugins]]\nn = 1\n\n[[plugins]]\nn = 2\n\n[tunel.sub]\nq = 1\n"}},
        KeptCase{"DottedAndInlineForms",
                 "a.b = 1\nport = 9200\na.c = 'x'  # later\ncluster = { peer_prot = 1, peer_port = 9180 }\n",
                 {"a.b = 1\na.c = 'x'  # later\n", "[cluster]\n", "peer_prot = 1\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(UnknownKeys, KnownValuesAreReadAsWithoutThem) {
    const DaemonConfig with =
        deserialize_daemon_config("port = 9200\nPort = 1\n[cluster]\nwhatever = { a = [1] }\npeer_port = 9180\n");
    DaemonConfig without = deserialize_daemon_config("port = 9200\n[cluster]\npeer_port = 9180\n");
    // `Port` differs from `port` in case, so it is an unknown key and doesn't replace the 9200.
    EXPECT_EQ(with.port, 9200);
    EXPECT_EQ(with.cluster->peer_port, 9180);
    // `Port` and `cluster.whatever`. The `a` inside the inline table belongs to the latter and
    // gets no entry of its own.
    ASSERT_EQ(with.unknown_keys.size(), 2u);
    // With the same list on both sides, the comparison can fail only over the known values.
    without.unknown_keys = with.unknown_keys;
    EXPECT_EQ(with, without);
}

TEST(UnknownKeys, WarningsNameTheKeyItsLineAndWhatItMostLikelyMeans) {
    const DaemonConfig c = deserialize_daemon_config(
        "bind = \"0.0.0.0\"\n# a comment\nlog_fliter = \"info\"\n[tunel]\nenabled = true\n[cluster]\npeer_prot = 1\n"
        "something_else = 2\n[[commands]]\nname = \"a\"\nprogram = \"b\"\nenabeld = true\n");
    std::vector<std::string> warnings;
    for (const auto& key : c.unknown_keys) warnings.push_back(unknown_key_warning(key, "/etc/velk/config.toml"));
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "unknown key `log_fliter` at line 3 of /etc/velk/config.toml (did you mean `log_filter`?); kept, not used",
            "unknown section `tunel` at line 4 of /etc/velk/config.toml (did you mean `tunnel`?); kept, not used",
            "unknown key `cluster.peer_prot` at line 7 of /etc/velk/config.toml (did you mean `cluster.peer_port`?); "
            "kept, not used",
            "unknown key `cluster.something_else` at line 8 of /etc/velk/config.toml; kept, not used",
            "unknown key `commands[0].enabeld` at line 12 of /etc/velk/config.toml (did you mean "
            "`commands[0].enabled`?); kept, not used",
        }));
}

TEST(UnknownKeys, NearestNameIsATypoOfIt) {
    const std::vector<std::string_view> names{"bind", "port", "token", "log_filter", "tunnel", "trusted_dirs"};
    struct Case {
        std::string key;
        std::optional<std::string> nearest;
    };
    // A swapped pair, a missing letter or another case is still near enough. `tokens_extra` begins
    // with a known name but is seven characters longer, so it gets none.
    for (const auto& c : std::vector<Case>{{"log_fliter", "log_filter"},
                                           {"tunel", "tunnel"},
                                           {"Port", "port"},
                                           {"prot", "port"},
                                           {"bnd", "bind"},
                                           {"trusted_dir", "trusted_dirs"},
                                           {"xyz", std::nullopt},
                                           {"colour", std::nullopt},
                                           {"tokens_extra", std::nullopt}})
        EXPECT_EQ(nearest_name(c.key, names), c.nearest) << c.key;
}

// A table the record no longer writes takes its unknown keys with it; the file stays TOML.
TEST(UnknownKeys, GoWithTheirTable) {
    DaemonConfig c = deserialize_daemon_config(
        "[openrouter]\napi_kye = \"x\"\n[[commands]]\nname = \"a\"\nprogram = \"b\"\nenabeld = true\n");
    // Only the records are removed; c.unknown_keys still lists `api_kye` and `enabeld`, and the
    // writer has to leave them out by itself.
    c.openrouter.reset();
    c.commands.clear();
    const std::string text = serialize_daemon_config(c);
    EXPECT_EQ(text.find("api_kye"), std::string::npos) << text;
    EXPECT_EQ(text.find("enabeld"), std::string::npos) << text;
    // A key written without its table's header would fall into whichever table stands before it,
    // or the root.
    EXPECT_NO_THROW(deserialize_daemon_config(text)) << text;
}

}  // namespace
}  // namespace velk
