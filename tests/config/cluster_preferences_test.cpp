/*
 * Checks how cluster preferences pass between memory and cluster_preferences.json in a directory
 * the caller names. The cases write raw text or save a value in a temporary directory, then
 * compare what loading returns or what landed on disk. Loading treats an absent or blank file as
 * no preferences, while malformed text raises an Error; saving creates whatever directories it
 * needs.
 */
#include <gtest/gtest.h>

#include "daemon/config/cluster_preferences.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class ClusterPreferencesFile : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this path is built
    // from it.
    fs::path file = dir.path() / "cluster_preferences.json";
};

TEST_F(ClusterPreferencesFile, MissingEmptyOrBlankFileGivesEmptyPreferences) {
    auto empty = load_cluster_preferences(dir.path());
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.updated_at, 0);
    EXPECT_FALSE(fs::exists(file));
    for (const char* text : {"\n", "", "{}"}) {
        write_file(file, text);
        auto p = load_cluster_preferences(dir.path());
        EXPECT_TRUE(p.values.empty()) << text;
        EXPECT_EQ(p.updated_at, 0) << text;
    }
}

TEST_F(ClusterPreferencesFile, SavedTextIsIndentedWithKeysInOrder) {
    wire::ClusterPreferences p;
    // Inserted ahead of alpha, so the sorted order expected below cannot come from insertion
    // order.
    p.values["zeta"] = json::Value::array({json::Value::u64(1), json::Value::string("two")});
    p.values["alpha"] = json::Value::object({{"on", json::Value::boolean(true)}});
    p.values["empty"] = json::Value::object();
    p.updated_at = 1700000000000;
    save_cluster_preferences(p, dir.path());
    EXPECT_EQ(read_file(file),
              "{\n"
              "  \"values\": {\n"
              "    \"alpha\": {\n"
              "      \"on\": true\n"
              "    },\n"
              "    \"empty\": {},\n"
              "    \"zeta\": [\n"
              "      1,\n"
              "      \"two\"\n"
              "    ]\n"
              "  },\n"
              "  \"updated_at\": 1700000000000\n"
              "}");
    // The temporary name used while saving must not outlive a successful save.
    EXPECT_FALSE(fs::exists(dir.path() / "cluster_preferences.json.tmp"));
    auto back = load_cluster_preferences(dir.path());
    EXPECT_EQ(back.values, p.values);
    EXPECT_EQ(back.updated_at, p.updated_at);

    save_cluster_preferences(wire::ClusterPreferences{}, dir.path());
    EXPECT_EQ(read_file(file), "{\n  \"values\": {},\n  \"updated_at\": 0\n}");
}

TEST_F(ClusterPreferencesFile, UnknownKeysAreIgnoredBadValuesFail) {
    write_file(file, "{\"other\": [1], \"updated_at\": 5}");
    EXPECT_EQ(load_cluster_preferences(dir.path()).updated_at, 5);
    // A negative and a fractional time, an array where values needs an object, trailing text, and
    // a bare number as the document.
    for (const char* bad : {"{\"updated_at\": -1}", "{\"updated_at\": 1.5}", "{\"values\": []}", "[1] x", "5"}) {
        write_file(file, bad);
        try {
            load_cluster_preferences(dir.path());
            FAIL() << bad;
        } catch (const Error& e) {
            // message() holds only the context, so it is the same for each bad input.
            EXPECT_EQ(e.message(), "parsing " + file.string()) << bad;
        }
    }
}

TEST_F(ClusterPreferencesFile, SaveCreatesTheDirectory) {
    fs::path nested = dir.path() / "a" / "b";
    save_cluster_preferences(wire::ClusterPreferences{}, nested);
    EXPECT_TRUE(fs::exists(nested / "cluster_preferences.json"));
}

}  // namespace
}  // namespace velk
