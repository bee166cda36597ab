/*
 * Runs a real config watcher on a temporary config file and checks what it does when that file is
 * edited, broken or deleted. The test thread changes the file, an io_context on a second thread
 * serves the watcher, and the watcher reports through hooks that store their arguments in the
 * fixture. Those fields are shared between threads and guarded by one mutex, so tests read them
 * through locking accessors and wait for a result before they check the rest. The last test calls
 * the whitelist function directly.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_watcher.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::wait_until;
using test::write_file;

// Replaces the first line that sets `key`, in whichever table it stands. The newline put in front
// lets a key on the very first line match too, and is cut off again at the end. Since the match
// begins at a newline, `port` does not hit `peer_port = `. On a last line without a newline, the
// replacement runs to the end of the text.
std::string replace_line(std::string text, const std::string& key, const std::string& line) {
    text.insert(0, "\n");
    auto at = text.find("\n" + key + " = ");
    EXPECT_NE(at, std::string::npos) << key;
    auto end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line).substr(1);
}

// A running daemon as far as the watcher sees it: the live record and the cluster hooks.
class ConfigWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading a missing file also creates it, which gives the tests a text to edit. The same
        // records are handed to the watcher below.
        live_ = load_config(*records_, path_);
        thread_ = std::thread([this] { io_.run(); });
        ConfigWatcherHooks hooks;
        hooks.current_config = [this] {
            std::lock_guard lock(mutex_);
            return live_;
        };
        hooks.replace_config = [this](DaemonConfig c) {
            std::lock_guard lock(mutex_);
            live_ = std::move(c);
            ++replaced_;
        };
        hooks.set_cluster_token = [this](const std::string& t) {
            std::lock_guard lock(mutex_);
            tokens_.push_back(t);
        };
        hooks.start_reconnect_loop = [this](const std::string& p) {
            std::lock_guard lock(mutex_);
            reconnects_.push_back(p);
        };
        // The caller gets the lock itself and decides how long to hold it. It is a separate mutex
        // because the other hooks lock `mutex_`: with a single one, calling them while this lock
        // is held would deadlock.
        hooks.lock_file = [this] { return std::unique_lock<std::mutex>(file_mutex_); };
        hooks.set_auth_peer_whitelist = [this](std::set<asio::ip::address> ips) {
            std::lock_guard lock(mutex_);
            whitelist_ = std::move(ips);
            ++whitelist_updates_;
        };
        // Hooks may be called from here on, so the live record has to be loaded before.
        watcher_ = ConfigWatcher::start(path_, records_, io_.get_executor(), std::move(hooks));
        ASSERT_TRUE(watcher_);
    }
    void TearDown() override {
        // The watcher goes first, while its executor still runs and the fields its hooks use still
        // exist. The thread must be joined before the fixture is destroyed, as destroying a
        // joinable std::thread ends the process.
        watcher_.reset();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    DaemonConfig live() {
        std::lock_guard lock(mutex_);
        return live_;
    }
    int replaced() {
        std::lock_guard lock(mutex_);
        return replaced_;
    }
    // The argument is only a reference; the copy is made by the return, while the lock is still
    // held. Reading a field directly would race with the hooks.
    template <typename T>
    T locked(const T& value) {
        std::lock_guard lock(mutex_);
        return value;
    }

    LogCapture log_;
    TempDir dir_;
    fs::path path_ = dir_.path() / "config.toml";
    std::shared_ptr<ConfigFileRecords> records_ = std::make_shared<ConfigFileRecords>();
    asio::io_context io_;
    // Keeps run() from returning while the watcher has nothing queued.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::mutex mutex_;
    std::mutex file_mutex_;  // the daemon's own saves hold it from their change to their write
    DaemonConfig live_;
    int replaced_ = 0;
    std::vector<std::string> tokens_;
    std::vector<std::string> reconnects_;
    std::set<asio::ip::address> whitelist_;
    int whitelist_updates_ = 0;
    std::unique_ptr<ConfigWatcher> watcher_;
};

TEST_F(ConfigWatcherTest, ChangedClusterTokenIsAppliedLive) {
    EXPECT_TRUE(log_.has("info config watcher started dir=" + dir_.path().string()));
    std::string old_token = live().cluster->cluster_token;
    write_file(path_, replace_line(read_file(path_), "cluster_token", "cluster_token = \"brand-new\""));
    ASSERT_TRUE(wait_until([&] { return live().cluster->cluster_token == "brand-new"; }));
    // One entry means that the hook ran once for the one change.
    EXPECT_EQ(locked(tokens_), std::vector<std::string>{"brand-new"});
    EXPECT_TRUE(log_.has("info config.toml changed on disk - reloading"));
    EXPECT_TRUE(log_.has("info cluster_token changed - applying live update"));
    EXPECT_TRUE(log_.has("info config hot-reload complete"));
    // Makes sure the edit was a real change, since the waits above would prove nothing if the
    // token had been the same from the start.
    EXPECT_NE(old_token, "brand-new");
}

TEST_F(ConfigWatcherTest, AReloadDuringTheDaemonsOwnSaveInstallsWhatTheSaveWrote) {
    // Plays the daemon in the middle of a save: the lock is held, memory says 9300 and the file
    // still has the old port. The reload has to wait for the lock and then compare the two;
    // comparing earlier would see a changed port and put the old one back.
    std::unique_lock save(file_mutex_);
    {
        std::lock_guard lock(mutex_);
        live_.port = 9300;  // changed in memory; the file still says otherwise
    }
    std::thread reload([&] { watcher_->reload(); });
    // This line is logged before the reload gets the lock, so seeing it shows that the reload has
    // begun while the save is unfinished.
    ASSERT_TRUE(wait_until([&] { return log_.has("info config.toml changed on disk - reloading"); }));
    write_file(path_, replace_line(read_file(path_), "port", "port = 9300"));
    save.unlock();
    reload.join();
    EXPECT_EQ(live().port, 9300);
    EXPECT_FALSE(log_.has("`port` changed - restart required"));
}

TEST_F(ConfigWatcherTest, BrokenFileKeepsTheRunningConfigAndACorrectionReloads) {
    DaemonConfig before = live();
    std::string good = read_file(path_);
    write_file(path_, "port = 65536\n");
    ASSERT_TRUE(wait_until([&] { return log_.has("warning failed to reload config - keeping existing config"); }));
    EXPECT_TRUE(log_.has("invalid value: integer `65536`, expected a whole number from 0 to 65535"));
    EXPECT_EQ(live(), before);
    EXPECT_EQ(replaced(), 0);
    // The user's broken text is not overwritten by the running config.
    EXPECT_EQ(read_file(path_), "port = 65536\n");

    // The edit starts from the text saved earlier, because the file now holds only the broken
    // line.
    write_file(path_, replace_line(good, "port", "port = 9200"));
    ASSERT_TRUE(wait_until([&] { return live().port == 9200; }));
    // The new port does enter the live record, but the warning says that it takes effect after a
    // restart.
    EXPECT_TRUE(
        log_.has("warning config change: `port` changed - restart required for this to take effect old=9178 new=9200"));
}

TEST_F(ConfigWatcherTest, NewPeersStartReconnectLoopsAndUpdateTheWhitelist) {
    write_file(path_, replace_line(read_file(path_), "peers",
                                   "peers = [\"10.0.0.9:9179\", \"[::1]:9179\", \"host.lan:9179\"]"));
    ASSERT_TRUE(wait_until([&] { return locked(whitelist_updates_) == 1; }));
    // Each new peer gets a loop, host names included, while the whitelist below holds only the two
    // that are literal addresses, without their ports.
    EXPECT_EQ(locked(reconnects_), (std::vector<std::string>{"10.0.0.9:9179", "[::1]:9179", "host.lan:9179"}));
    EXPECT_EQ(locked(whitelist_),
              (std::set<asio::ip::address>{asio::ip::make_address("10.0.0.9"), asio::ip::make_address("::1")}));
    EXPECT_TRUE(log_.has("info new peer detected in config - spawning reconnect loop peer=10.0.0.9:9179"));
    EXPECT_TRUE(locked(tokens_).empty());
}

TEST_F(ConfigWatcherTest, ABurstOfWritesGivesOneReload) {
    // Each write starts from this one text, so only the bind address differs between them.
    std::string text = read_file(path_);
    for (const char* bind : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        write_file(path_, replace_line(text, "bind", std::string("bind = \"") + bind + "\""));
    }
    ASSERT_TRUE(wait_until([&] { return live().bind == "10.0.0.3"; }));
    // A later, separate change reloads again; the burst counted once.
    write_file(path_, replace_line(text, "bind", "bind = \"10.0.0.4\""));
    ASSERT_TRUE(wait_until([&] { return live().bind == "10.0.0.4"; }));
    // One for the burst of three and one for the later change.
    EXPECT_EQ(replaced(), 2);
    EXPECT_EQ(log_.count("config hot-reload complete"), 2u);
}

TEST_F(ConfigWatcherTest, OtherFilesInTheFolderAreIgnored) {
    // This write must not count: the one below gives the test something to wait for, and a single
    // replacement is expected in all.
    write_file(dir_.path() / "cluster_preferences.json", "{}");
    write_file(path_, replace_line(read_file(path_), "bind", "bind = \"10.1.1.1\""));
    ASSERT_TRUE(wait_until([&] { return live().bind == "10.1.1.1"; }));
    EXPECT_EQ(replaced(), 1);
}

TEST_F(ConfigWatcherTest, DeletedFileIsWrittenBackWithTheRunningSecrets) {
    DaemonConfig before = live();
    fs::remove(path_);
    ASSERT_TRUE(wait_until([&] { return fs::exists(path_); }));
    ASSERT_TRUE(wait_until([&] { return log_.has("keeping existing config and saving it again"); }));
    // Fresh records read the file from disk without relying on what the watcher knows of it.
    ConfigFileRecords reader;
    DaemonConfig reread = load_config(reader, path_);
    EXPECT_EQ(reread.token, before.token);
    EXPECT_EQ(reread.cluster->cluster_token, before.cluster->cluster_token);
    EXPECT_EQ(reread.cluster->node_id, before.cluster->node_id);
    EXPECT_EQ(live().token, before.token);
    EXPECT_FALSE(log_.has("`token` changed"));
}

TEST(PeerWhitelist, NamesOnlyLiteralAddresses) {
    // A bare IPv6 address is cut at its last colon like any other and so left out.
    auto ips = peer_whitelist_ips({"[::1]:9179", "host.lan:9179", "10.0.0.5", "fe80::1", "[fe80::2]:1"});
    EXPECT_EQ(ips, (std::set<asio::ip::address>{asio::ip::make_address("::1"), asio::ip::make_address("10.0.0.5"),
                                                asio::ip::make_address("fe80::2")}));
}

}  // namespace
}  // namespace velk
