// A file saved from a copy older than the daemon's own saves: the keys those saves changed, and
// which the file holds again as they were, are put back once; an edit of such a key to a value of
// its own, and anything else the save changed, are taken.
#include <gtest/gtest.h>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class OwnChanges : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(path, "token = \"t\"\ndisplay_name = \"first\"\n");
        running = load_config(records, path);
        stale = read_file(path);  // the editor's copy
    }
    // A change the daemon makes and saves, as for a client.
    void change(const std::function<void(DaemonConfig&)>& edit) {
        edit(running);
        save_config(records, running, path);
    }
    // The reload of `text`: what it reads, and the keys put back.
    std::pair<DaemonConfig, std::vector<std::string>> reload(const std::string& text) {
        write_file(path, text);
        DaemonConfig fresh = reload_config(records, path);
        auto kept = keep_own_changes(records, path, fresh);
        return {fresh, kept};
    }

    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    DaemonConfig running;
    std::string stale;
};

TEST_F(OwnChanges, AnOlderCopysSaveIsUndoneOnceAndOnlyForTheKeysItPutBack) {
    change([](DaemonConfig& c) { c.display_name = "from a client"; });
    change([](DaemonConfig& c) { c.default_pty_shell = "/bin/bash"; });
    // The daemon reads its own writes: nothing to put back.
    EXPECT_TRUE(reload(read_file(path)).second.empty());

    // The editor saves its copy with an edit of its own.
    auto [fresh, kept] = reload("persistent_sessions = true\n" + stale);
    EXPECT_EQ(kept, (std::vector<std::string>{"default_pty_shell", "display_name"}));
    EXPECT_EQ(fresh.display_name, std::optional<std::string>("from a client"));
    EXPECT_EQ(fresh.default_pty_shell, std::optional<std::string>("/bin/bash"));
    EXPECT_TRUE(fresh.persistent_sessions);
    const std::string file = read_file(path);
    EXPECT_NE(file.find("display_name = \"from a client\""), std::string::npos) << file;
    EXPECT_NE(file.find("persistent_sessions = true"), std::string::npos) << file;

    // Saved again, the copy is taken.
    auto [again, none] = reload("persistent_sessions = true\n" + stale);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(again.display_name, std::optional<std::string>("first"));
    EXPECT_EQ(again.default_pty_shell, std::nullopt);
}

TEST_F(OwnChanges, AKeyEditedToAValueOfItsOwnOrSavedBackIsTheFiles) {
    change([](DaemonConfig& c) { c.display_name = "from a client"; });
    // The user's own value for the key: taken, and the daemon's change no longer watched.
    std::string own = stale;
    own.replace(own.find("\"first\""), 7, "\"the user's\"");
    auto [fresh, kept] = reload(own);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(fresh.display_name, std::optional<std::string>("the user's"));
    EXPECT_TRUE(reload(stale).second.empty());

    // A change the daemon takes back itself is none.
    running = reload_config(records, path);
    change([](DaemonConfig& c) { c.log_filter = "debug"; });
    change([](DaemonConfig& c) { c.log_filter.reset(); });
    EXPECT_TRUE(reload(read_file(path)).second.empty());
    EXPECT_TRUE(records.own_changes(path).empty() || !records.own_changes(path).contains({"log_filter"}));
}

}  // namespace
}  // namespace velk
