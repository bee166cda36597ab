// A daemon run as root uses a configuration and a data directory only where no other account
// could change them: the file, the folder, and every folder above them must be root's and
// writable by nobody else (a sticky folder of root's, as /tmp is, excepted), as sshd refuses a key
// file others control. A start is refused with one line naming the file and the account; a reload
// leaves the daemon as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace installation_trust_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t lines_of(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) ++n;
        at = end + 1;
    }
    return n;
}

class InstallationTrust : public DaemonTest {
public:
    void give(const fs::path& p) const { ASSERT_EQ(::lchown(p.c_str(), account_->uid(), account_->gid()), 0) << p; }
    void to_their_group(const fs::path& p, mode_t mode) const {
        ASSERT_EQ(::chown(p.c_str(), 0, account_->gid()), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
    static fs::path folder(const fs::path& p, mode_t mode = 0755) {
        fs::create_directories(p);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    }
    std::string name() const { return account_->name(); }
    std::string its_group() const { return "the members of group " + name() + " (" + name() + ")"; }

protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("it", why);
        if (!account_) GTEST_SKIP() << why;
        fs::permissions(dir.path(), fs::perms(0755));
    }
    void TearDown() override {
        DaemonTest::TearDown();
        daemon.reset();
        account_.reset();
    }
    // What a first start would write, in place before it.
    static std::string config_text() {
        return "bind = \"127.0.0.1\"\nport = " + std::to_string(free_loopback_port()) + "\ntoken = \"" + kTestToken +
               "\"\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n";
    }

    std::unique_ptr<LocalAccount> account_;
};

struct Shape {
    std::string name;
    // Makes the installation `inst` (config.toml written there first unless `missing`) what it is.
    std::function<void(InstallationTrust&, const fs::path& root, const fs::path& inst)> arrange;
    // "config" or "data": which the refusal is of; `entry` (below the test's folder) and `who`
    // (with NAME for the account's name, GROUP for its group's members) are what it names.
    std::string of;
    std::string entry;
    std::string who;
    std::string installation = "inst";
    bool missing = false;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::string filled(std::string text, const InstallationTrust& t) {
    for (const auto& [key, value] :
         {std::pair{std::string("GROUP"), t.its_group()}, std::pair{std::string("NAME"), t.name()}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

class RefusedInstallation : public InstallationTrust, public ::testing::WithParamInterface<Shape> {};

TEST_P(RefusedInstallation, IsRefusedWithOneLineAndLeftAsItWas) {
    if (!account_) return;
    const Shape& shape = GetParam();
    const fs::path inst = dir.path() / shape.installation;
    if (!shape.missing) {
        folder(inst);
        write_file(inst / "config.toml", config_text());
        ASSERT_EQ(::chmod((inst / "config.toml").c_str(), 0600), 0);
    }
    shape.arrange(*this, dir.path(), inst);
    const std::string before = shape.missing ? "" : read_file(inst / "config.toml");

    // The process's own files (its standard error) lie beside the installation, not in it.
    VelkdProcess::Options options;
    options.write_config = false;
    options.args = {"--config", (inst / "config.toml").string()};
    VelkdProcess p(folder(dir.path() / "runner", 0700), options);
    const auto refused = start_refused(p);
    EXPECT_EQ(refused.status, 1);
    const std::string head = shape.of == "config" ? "config file " + (inst / "config.toml").string()
                                                  : "data directory " + (inst / "data").string();
    EXPECT_NE(refused.err.find(head + " is not used: " + (dir.path() / shape.entry).string() + " can be changed by " +
                               filled(shape.who, *this)),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(lines_of(refused.err), 1u) << refused.err;
    // Nothing was read into the daemon or written there: no token, no log, no database.
    if (!shape.missing) EXPECT_EQ(read_file(inst / "config.toml"), before);
    for (const char* made : {"data/velkd.log", "data/data.sqlite3", "data/velkd.lock"})
        EXPECT_FALSE(fs::exists(inst / made)) << made;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RefusedInstallation,
    ::testing::Values(
        Shape{"AFolderTheAccountOwns",
              [](InstallationTrust& t, const fs::path&, const fs::path& inst) { t.give(inst); }, "config", "inst",
              "its owner NAME"},
        Shape{"AFolderTheAccountsGroupMayWrite",
              [](InstallationTrust& t, const fs::path&, const fs::path& inst) { t.to_their_group(inst, 0775); },
              "config", "inst", "GROUP"},
        Shape{"AFolderTwoAboveEveryAccountMayWrite",
              [](InstallationTrust&, const fs::path& root, const fs::path&) { ::chmod((root / "open").c_str(), 0777); },
              "config", "open", "every account", "open/srv/inst"},
        Shape{"AConfigFileEveryAccountMayWrite",
              [](InstallationTrust&, const fs::path&, const fs::path& inst) {
                  ::chmod((inst / "config.toml").c_str(), 0666);
              },
              "config", "inst/config.toml", "every account"},
        Shape{"AMissingFolderInAStickyFolderEveryAccountMayWrite",
              [](InstallationTrust&, const fs::path& root, const fs::path&) {
                  InstallationTrust::folder(root / "tmp", 01777);
              },
              "config", "tmp", "every account", "tmp/new", true},
        Shape{"ADataDirectoryTheAccountOwns",
              [](InstallationTrust& t, const fs::path&, const fs::path& inst) {
                  t.give(InstallationTrust::folder(inst / "data", 0700));
              },
              "data", "inst/data", "its owner NAME"},
        Shape{"ADataDirectoryTheAccountsGroupMayWrite",
              [](InstallationTrust& t, const fs::path&, const fs::path& inst) {
                  t.to_their_group(InstallationTrust::folder(inst / "data"), 0770);
              },
              "data", "inst/data", "GROUP"}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

// As /tmp: every account may put an entry there, but none may move what root keeps there.
TEST_F(InstallationTrust, AnInstallationOfRootsInAStickyFolderStarts) {
    start_daemon(VelkdProcess::Options{}, "tmp/inst",
                 [](VelkdProcess& d) { ASSERT_EQ(::chmod(d.dir().parent_path().c_str(), 01777), 0); });
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->stderr_text().find("is not used"), std::string::npos) << daemon->stderr_text();
}

// A running daemon reads its configuration again only while the installation is still root's
// alone; a refused reload keeps what it had, and the next one once it is root's again applies.
TEST_F(InstallationTrust, AReloadReadsNothingFromAnInstallationAnotherAccountCouldChange) {
    VelkdProcess::Options options;
    options.extra_config = "display_name = \"before\"\n";
    start_daemon(options, "inst");
    const fs::path inst = daemon->dir();
    const fs::path config = daemon->config_path();
    const auto shown_name = [&] { return json_string(http_get(daemon->port(), "/identify").body, "name"); };
    ASSERT_EQ(shown_name(), "before");
    struct Change {
        std::string name;
        std::function<void()> make, undo;
        std::string refusal;  // with NAME and GROUP
    };
    const std::vector<Change> changes{
        {"the installation's folder opened to the account's group", [&] { to_their_group(inst, 0775); },
         [&] { ::chmod(inst.c_str(), 0755); },
         "config file " + config.string() + " is not used: " + inst.string() + " can be changed by GROUP"},
        {"the data directory given to the account", [&] { give(daemon->data_dir()); },
         [&] { ::lchown(daemon->data_dir().c_str(), 0, 0); },
         "data directory " + daemon->data_dir().string() + " is not used: " + daemon->data_dir().string() +
             " can be changed by its owner NAME"},
    };
    int n = 0;
    for (const auto& change : changes) {
        const std::string edited = "edited-" + std::to_string(++n);
        change.make();
        write_file(config, std::regex_replace(read_file(config), std::regex("display_name = \"[^\"]*\""),
                                              "display_name = \"" + edited + "\""));
        const std::string refusal = filled(change.refusal, *this);
        EXPECT_TRUE(wait_until([&] { return daemon->stderr_text().find(refusal) != std::string::npos; }, 60s))
            << change.name << "\n"
            << daemon->stderr_text();
        EXPECT_NE(shown_name(), edited) << change.name;
        change.undo();
        ::kill(daemon->pid(), SIGHUP);
        EXPECT_TRUE(wait_until([&] { return shown_name() == edited; }, 60s)) << change.name;
    }
}

}  // namespace
}  // namespace installation_trust_e2e
}  // namespace velk::test
