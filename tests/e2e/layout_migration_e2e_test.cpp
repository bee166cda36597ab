// `velkd migrate-layout` against a real old-layout installation: the dry run changes nothing, a
// helper run moves everything with a valid journal, a crash at any journal step resumes to a
// completed migration, a failing step rolls back, a rollback restores the old tree byte for
// byte, a held journal lock refuses a second run, and the daemon refuses to start over a
// half-migrated layout.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/migration/journal_lock.hpp"
#include "daemon/migration/journal_store.hpp"
#include "daemon/migration/service_backup.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using namespace velk::test;
using velk::migration::ActionState;
using velk::migration::MigrationPhase;

namespace {

// The daemon's executable without debug information, which every run copies and hashes: the
// test build, since runs are killed after a chosen journal write. Under the sanitizers it is
// near a gigabyte, so it is a file of no name that the kernel frees however this process ends,
// linked into each installation. The installations are in one folder this process holds locked:
// it goes at exit, and what a killed process left is swept by the next one to start.
class SmallVelkd {
public:
    SmallVelkd() {
        sweep();
        folder_ = locked_folder();
        const fs::path named = folder_ / "velkd";
        const std::string cmd = "strip -o '" + named.string() + "' '" VELKD_TESTING_BINARY "'";
        const fs::path from = std::system(cmd.c_str()) == 0 ? named : fs::path(VELKD_TESTING_BINARY);
        fd_ = unnamed_copy(from, folder_);
        std::error_code ec;
        fs::remove(named, ec);
        if (fd_ < 0) throw std::runtime_error("no unnamed copy of the daemon: " + std::string(std::strerror(errno)));
    }
    ~SmallVelkd() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        ::close(folder_fd_);
        ::close(fd_);
    }
    SmallVelkd(const SmallVelkd&) = delete;
    SmallVelkd& operator=(const SmallVelkd&) = delete;

    const fs::path& folder() const { return folder_; }
    std::uintmax_t size() const { return fs::file_size(proc_path()); }
    void link_to(const fs::path& where) const {
        if (::linkat(AT_FDCWD, proc_path().c_str(), AT_FDCWD, where.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw std::runtime_error("cannot link the daemon to " + where.string() + ": " + std::strerror(errno));
    }

private:
    static constexpr const char* kPrefix = "velkd-migration-";

    fs::path proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // Folders of this name that a process of this test left when it was killed: none holds its
    // lock any more (the kernel drops a lock with the process, whatever its pid namespace).
    static void sweep() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
            if (e.path().filename().string().rfind(kPrefix, 0) != 0) continue;
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            // A folder of an earlier build of this test has no lock: its pid tells.
            const std::string pid = e.path().filename().string().substr(std::strlen(kPrefix));
            const bool named_alive = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                                     process_running(static_cast<pid_t>(std::stol(pid)));
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !named_alive) fs::remove_all(e.path(), ec);
            ::close(fd);
        }
    }

    // This process's folder, locked for as long as it runs. A sweep of another process may take
    // it between its making and the lock: it is made again then.
    fs::path locked_folder() {
        const fs::path folder = fs::temp_directory_path() / (kPrefix + std::to_string(::getpid()));
        for (;;) {
            fs::create_directories(folder);
            folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder_fd_ >= 0 && ::flock(folder_fd_, LOCK_EX) == 0) {
                struct stat held {
                }, named{};
                if (::fstat(folder_fd_, &held) == 0 && ::stat(folder.c_str(), &named) == 0 &&
                    held.st_ino == named.st_ino)
                    return folder;
            }
            if (folder_fd_ >= 0) ::close(folder_fd_);
        }
    }

    // A read-only descriptor of an unnamed executable copy of `from`, in `folder`'s file system.
    static int unnamed_copy(const fs::path& from, const fs::path& folder) {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
        bool copied = in >= 0 && out >= 0;
        for (ssize_t n = 1; copied && n > 0;) {
            n = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
            copied = n >= 0;
        }
        // Read-only: no descriptor open for writing may remain, or it would not run.
        const int fd = copied ? ::open(("/proc/self/fd/" + std::to_string(out)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return fd;
    }

    fs::path folder_;
    int fd_ = -1;
    int folder_fd_ = -1;
};

const SmallVelkd& small_velkd() {
    static const SmallVelkd copy;
    return copy;
}

// A folder of its own in the locked one.
class InstallDir {
public:
    InstallDir() {
        std::string name = (small_velkd().folder() / "install-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~InstallDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    InstallDir(const InstallDir&) = delete;
    InstallDir& operator=(const InstallDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct RunOutput {
    int status = -1;
    std::string out, err;
};

// A files-only picture of a tree: relative path → content ("<dir>" for directories).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        out[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
    }
    return out;
}

// The paths whose content differs between two pictures (contents are not printed: they are binary).
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v) out.push_back(k);
    }
    for (const auto& [k, v] : b) {
        if (!a.count(k)) out.push_back(k);
    }
    return out;
}

// An installation of the old layout: its executables in bin/, its configuration and data
// under home/velk/Velk, and the migration journal under programdata/Pelora/migration.
class OldInstall {
public:
    // `managed`: the daemon runs as the systemd unit velkd.service (with two drop-ins), served
    // by a stand-in systemctl that starts and stops a unit's ExecStart as systemd would.
    explicit OldInstall(bool managed = false) : port_(free_loopback_port()) {
        fs::create_directories(bin());
        small_velkd().link_to(bin() / "velkd");
        write_file(bin() / "velk", "#!/bin/sh\necho velk\n");
        fs::permissions(bin() / "velk", fs::perms::owner_all);
        fs::create_directories(dir() / "tools");
        fs::create_directories(units());
        if (managed) {
            write_file(units() / "velkd.service", "[Service]\nType=notify\nExecStart=" + (bin() / "velkd").string() +
                                                      " --config " + old_config().string() + "\n");
            write_file(units() / "velkd.service.d" / "10-limits.conf", "[Service]\nLimitNOFILE=4096\n");
            write_file(units() / "velkd.service.d" / "20-env.conf", "[Service]\nEnvironment=NOTE=\xff\x01\n");
        }
        // Without a unit file a unit is unknown: the installation then runs without a service.
        const std::string u = units().string(), d = dir().string();
        write_file(dir() / "tools" / "systemctl",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" +
                       d +
                       "/systemctl.log'\n"
                       "U='" +
                       u +
                       "'\n"
                       "case \"$1\" in\n"
                       "show)\n"
                       "  if [ ! -f \"$U/$2\" ]; then [ \"$3\" = --property=LoadState ] && echo not-found; exit 0; fi\n"
                       "  case \"$3\" in\n"
                       "  --property=LoadState) echo loaded;;\n"
                       "  --property=FragmentPath) echo \"$U/$2\";;\n"
                       "  --property=DropInPaths) ls \"$U/$2.d/\"*.conf 2>/dev/null | tr '\\n' ' ';;\n"
                       "  esac;;\n"
                       "start)\n"
                       "  cmd=$(sed -n 's/^ExecStart=//p' \"$U/$2\")\n"
                       "  $cmd > '" +
                       d +
                       "/'\"$2\".out 2>&1 &\n"
                       "  echo $! > '" +
                       d +
                       "/'\"$2\".pid;;\n"
                       "stop)\n"
                       "  f='" +
                       d +
                       "/'\"$2\".pid\n"
                       "  [ -f \"$f\" ] || exit 0\n"
                       "  p=$(cat \"$f\"); kill \"$p\" 2>/dev/null\n"
                       "  for i in $(seq 300); do kill -0 \"$p\" 2>/dev/null || break\n"
                       "    grep -q '^State:.*Z' /proc/\"$p\"/status 2>/dev/null && break; sleep 0.1; done\n"
                       "  rm -f \"$f\";;\n"
                       "esac\n"
                       "exit 0\n");
        fs::permissions(dir() / "tools" / "systemctl", fs::perms::owner_all);
        write_file(old_config(),
                   "bind = \"127.0.0.1\"\nport = " + std::to_string(port_) +
                       "\ndisplay_name = \"old-node\"\n[cluster]\npeer_port = " + std::to_string(free_loopback_port()) +
                       "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n"
                       "[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n");
    }

    const fs::path& dir() const { return tmp_.path(); }
    fs::path bin() const { return dir() / "bin"; }
    fs::path old_root() const { return dir() / "home" / "velk" / "Velk"; }
    fs::path new_root() const { return dir() / "home" / "dunvo" / "Pelora"; }
    fs::path old_config() const { return old_root() / "config" / "config.toml"; }
    fs::path new_config() const { return new_root() / "config" / "config.toml"; }
    fs::path units() const { return dir() / "units"; }
    fs::path journal_dir() const { return dir() / "programdata" / "Pelora" / "migration"; }
    fs::path records() const { return journal_dir() / "records"; }
    int port() const { return port_; }

    RunOutput velkd(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
        std::vector<std::string> argv{(bin() / "velkd").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // What they start (the service's daemon) stays on the machine as every test daemon does.
        std::vector<std::string> env{"PATH=" + (dir() / "tools").string() + ":/usr/bin:/bin",
                                     "PROGRAMDATA=" + (dir() / "programdata").string(),
                                     "HOME=" + (dir() / "home").string(),
                                     "NO_COLOR=1",
                                     "SPDLOG_LEVEL=info",
                                     "VELKD_MDNS_INTERFACES=",
                                     "https_proxy=http://127.0.0.1:9",
                                     "http_proxy=http://127.0.0.1:9",
                                     "no_proxy=localhost,127.0.0.1,::1"};
        for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
        return spawn_and_wait(argv, env);
    }

    // The daemon of this installation on `config` (its own port), in the environment the
    // commands run in.
    VelkdProcess::Options daemon_options(const fs::path& config) const {
        VelkdProcess::Options o;
        o.binary = (bin() / "velkd").string();
        o.args = {"--config", config.string()};
        o.write_config = false;
        o.port = port_;
        o.env = {{"PATH", (dir() / "tools").string() + ":/usr/bin:/bin"},
                 {"PROGRAMDATA", (dir() / "programdata").string()},
                 {"HOME", (dir() / "home").string()}};
        // Where the configuration and data are is the test's: nothing the run inherited
        // points elsewhere, nor makes it take itself for a systemd unit.
        o.unset_env = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "NOTIFY_SOCKET",
                       "INVOCATION_ID",   "MANAGERPID",    "WATCHDOG_USEC"};
        return o;
    }

    // Starts the daemon on `config`, healthy, and stops it; returns its exit status and log.
    RunOutput serve_once(const fs::path& config) const {
        auto daemon = start_healthy(dir(), daemon_options(config));
        RunOutput r;
        r.status = daemon->stop().value_or(-1);
        r.err = daemon->stderr_text();
        return r;
    }

    velk::migration::MigrationJournal journal() const {
        auto record = velk::migration::load_journal(records());
        EXPECT_TRUE(record.has_value());
        return record ? record->envelope.payload : velk::migration::MigrationJournal{};
    }
    std::uint64_t generation() const {
        auto record = velk::migration::load_journal(records());
        return record ? record->envelope.generation : 0;
    }

private:
    pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir() / "run.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir() / "run.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> a, e;
        for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : const_cast<std::vector<std::string>&>(env)) e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("spawn failed");
        return pid;
    }
    static int wait_for(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    RunOutput spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
        pid_t pid = start(argv, env);
        RunOutput r;
        // A command that should have ended but serves on is stopped, and fails the test.
        bool ended = wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            std::chrono::seconds(120));
        if (!ended) {
            ::kill(pid, SIGKILL);
            wait_for(pid);
            ADD_FAILURE() << "still running: " << argv[1];
        }
        r.out = read_file(dir() / "run.stdout");
        r.err = read_file(dir() / "run.stderr");
        return r;
    }

    InstallDir tmp_;
    int port_;
};

// The old installation as the daemon left it after one run: config, data and the A0 backup.
void run_old_daemon_once(const OldInstall& install) {
    RunOutput r = install.serve_once(install.old_config());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(install.old_root() / "data" / "data.sqlite3"));
    auto j = install.journal();
    ASSERT_EQ(j.phase, MigrationPhase::prepared) << r.err;
    ASSERT_EQ(j.artifacts.size(), 3u);
    EXPECT_EQ(j.expected_node_name, std::optional<std::string>("old-node"));
}

// `served`: the new daemon has run on the moved data since, so only the configuration is compared.
void expect_completed(const OldInstall& install, const std::map<std::string, std::string>& old_tree,
                      bool served = false) {
    auto j = install.journal();
    EXPECT_EQ(j.phase, MigrationPhase::completed);
    for (const auto& a : j.actions) EXPECT_EQ(a.state, ActionState::completed);
    for (const auto& m : j.moves) EXPECT_TRUE(m.manifest_sha256.has_value()) << m.label;
    EXPECT_FALSE(fs::exists(install.old_config()));
    EXPECT_FALSE(fs::exists(install.old_root() / "data"));
    auto new_tree = tree_of(install.new_root());
    new_tree.erase("data/migration");
    new_tree.erase("data/migration/completed-journal.json");
    if (served) {
        EXPECT_TRUE(new_tree["config/config.toml"] == old_tree.at("config/config.toml"));
    } else {
        EXPECT_EQ(differing(new_tree, old_tree), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::exists(install.journal_dir() / "completed.json"));
    EXPECT_TRUE(fs::exists(install.new_root() / "data" / "migration" / "completed-journal.json"));
    // The old executable names now lead to the new ones.
    EXPECT_TRUE(fs::equivalent(install.bin() / "velkd", install.bin() / "pelorad"));
    EXPECT_TRUE(fs::equivalent(install.bin() / "velk", install.bin() / "pelora"));
}

}  // namespace

TEST(LayoutMigration, DryRunMigrationAndRollbackRestoreTheOldTreeByteForByte) {
    OldInstall install;
    run_old_daemon_once(install);
    // A later start finds the backup ready and writes nothing.
    const std::uint64_t prepared_at = install.generation();
    ASSERT_EQ(install.serve_once(install.old_config()).status, 0);
    EXPECT_EQ(install.generation(), prepared_at);
    const auto old_tree = tree_of(install.old_root());
    const auto old_bin = tree_of(install.bin());
    const auto journal_tree = tree_of(install.journal_dir());

    RunOutput dry = install.velkd({"migrate-layout", "--dry-run", "--json", "--config", install.old_config().string()});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\"disposition\": \"legacy_install\""), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("\"rollback_backup_ready\": true"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("\"new_path\": \"" + install.new_config().string() + "\""), std::string::npos) << dry.out;
    RunOutput text = install.velkd({"--config", install.old_config().string(), "migrate-layout"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("layout disposition: LegacyInstall\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("config collision: false (old=File, new=Missing)\n"), std::string::npos) << text.out;
    EXPECT_EQ(differing(tree_of(install.old_root()), old_tree), std::vector<std::string>{});
    EXPECT_EQ(differing(tree_of(install.journal_dir()), journal_tree), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(install.new_root()));

    RunOutput helper = install.velkd({"migrate-layout", "--helper", "--journal-dir", install.journal_dir().string()});
    ASSERT_EQ(helper.status, 0) << helper.err;
    expect_completed(install, old_tree);
    // Another helper run on a completed journal changes nothing.
    EXPECT_EQ(install.velkd({"migrate-layout", "--helper", "--journal-dir", install.journal_dir().string()}).status, 0);

    RunOutput rollback = install.velkd({"migrate-layout", "--rollback", "--config", install.old_config().string()});
    ASSERT_EQ(rollback.status, 0) << rollback.err;
    EXPECT_EQ(rollback.out, "Layout rollback completed successfully.\n");
    EXPECT_EQ(differing(tree_of(install.old_root()), old_tree), std::vector<std::string>{});
    auto bin_now = tree_of(install.bin());
    EXPECT_TRUE(bin_now["velkd"] == old_bin.at("velkd"));
    EXPECT_TRUE(bin_now["velk"] == old_bin.at("velk"));
    EXPECT_EQ(install.journal().phase, MigrationPhase::rolled_back);
    EXPECT_FALSE(fs::exists(install.journal_dir() / "completed.json"));
    EXPECT_TRUE(fs::exists(install.journal_dir() / "rolled-back.json"));
    // The daemon runs on the old layout again.
    RunOutput again = install.serve_once(install.old_config());
    EXPECT_EQ(again.status, 0) << again.err;
}

TEST(LayoutMigration, KilledAtEveryJournalStepResumesToACompletedMigration) {
    // Some sixty runs each copy and hash the executable, and every step restores two copies of
    // it: a sanitizer build's (instrumented hashing; stripped still some 250 MB, just under the
    // size gate) takes them towards the test's time limit on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' daemon is too slow and large to copy sixty times";
#endif
    if (small_velkd().size() > (std::uintmax_t{256} << 20)) GTEST_SKIP() << "the daemon's executable is too large";
    OldInstall install;
    run_old_daemon_once(install);
    const auto old_tree = tree_of(install.old_root());
    const std::vector<std::string> helper{"migrate-layout", "--helper", "--journal-dir",
                                          install.journal_dir().string()};
    const std::vector<std::string> parts{"bin", "home", "programdata"};
    const fs::path saved = install.dir() / "saved";
    fs::create_directories(saved);
    for (const auto& p : parts)
        fs::copy(install.dir() / p, saved / p, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // From the same prepared installation each time, the helper dies right after its k-th journal
    // write; the next run finishes the migration.
    int k = 1;
    for (;; ++k) {
        for (const auto& p : parts) {
            fs::remove_all(install.dir() / p);
            fs::copy(saved / p, install.dir() / p, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        const std::uint64_t before = install.generation();
        RunOutput killed = install.velkd(helper, {{"VELK_MIGRATION_CRASH_AFTER_WRITES", std::to_string(k)}});
        if (killed.status == 0) break;  // the whole run took fewer writes
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        ASSERT_EQ(install.generation(), before + static_cast<std::uint64_t>(k));
        ASSERT_LT(k, 100);
        const auto phase = install.journal().phase;
        if (phase == MigrationPhase::executing) {
            // Nobody may serve from a layout that is half moved, nor touch it.
            const RefusedStart refused = start_refused(install.dir(), install.daemon_options(install.old_config()));
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find("is executing"), std::string::npos) << refused.err;
        }
        RunOutput resumed = install.velkd(helper);
        ASSERT_EQ(resumed.status, 0) << "killed after write " << k << ": " << resumed.err;
        SCOPED_TRACE("killed after write " + std::to_string(k));
        expect_completed(install, old_tree);
        if (HasFailure()) return;
    }
    EXPECT_GT(k, 20);

    // The daemon serves from the new layout, with the moved configuration.
    RunOutput served = install.serve_once(install.new_config());
    EXPECT_EQ(served.status, 0) << served.err;
}

TEST(LayoutMigration, FailingStepRollsBackAndHeldLockRefusesASecondRun) {
    OldInstall install;
    run_old_daemon_once(install);
    const auto old_tree = tree_of(install.old_root());
    const std::vector<std::string> helper{"migrate-layout", "--helper", "--journal-dir",
                                          install.journal_dir().string()};

    {
        auto lock = velk::migration::acquire_journal_lock(install.records());
        RunOutput refused = install.velkd(helper);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("is held by live process or has an ambiguous holder"), std::string::npos)
            << refused.err;
        EXPECT_EQ(install.journal().phase, MigrationPhase::prepared);
    }

    // A lock left by a process that has ended is taken over.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    write_file(install.records() / ".migration-journal.lock",
               "{\"acquired_unix_ms\":1,\"pid\":" + std::to_string(gone) + ",\"token\":\"t\"}");

    // Something unrelated already sits at the new client path: installing the aliases fails and
    // the whole migration is undone.
    write_file(install.bin() / "pelora", "#!/bin/sh\necho someone else\n");
    RunOutput failed = install.velkd(helper);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("migration failed and was rolled back safely: refusing to replace unrelated executable"),
              std::string::npos)
        << failed.err;
    auto j = install.journal();
    EXPECT_EQ(j.phase, MigrationPhase::rolled_back);
    EXPECT_FALSE(j.last_error.has_value());
    EXPECT_EQ(differing(tree_of(install.old_root()), old_tree), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(install.new_config()));
    EXPECT_FALSE(fs::exists(install.records() / ".migration-journal.lock"));
    // A rolled-back journal is not carried out again.
    EXPECT_EQ(install.velkd(helper).status, 0);
    EXPECT_EQ(install.journal().phase, MigrationPhase::rolled_back);
    EXPECT_EQ(differing(tree_of(install.old_root()), old_tree), std::vector<std::string>{});

    // A damaged backup does not stop the daemon, but is reported at every start.
    const fs::path stored_cli = install.journal_dir() / "pre-pelora-backup" / "velk";
    write_file(stored_cli, read_file(stored_cli) + "#");
    RunOutput started = install.serve_once(install.old_config());
    EXPECT_EQ(started.status, 0);
    EXPECT_NE(started.err.find("Pelora rollback backup is not ready; self-update will remain blocked"),
              std::string::npos)
        << started.err;
    EXPECT_NE(started.err.find("artifact verification failed for " + stored_cli.string()), std::string::npos)
        << started.err;
}

// A rollback that would meet something not of the migration refuses before it changes anything:
// the old command names still lead to the new executables, so the command the refusal suggests
// exists. One cut off after its first journal write is finished by running it again.
TEST(LayoutMigration, RefusedOrCutOffRollbackKeepsTheOldCommandNames) {
    OldInstall install;
    run_old_daemon_once(install);
    const auto old_tree = tree_of(install.old_root());
    const auto old_bin = tree_of(install.bin());
    ASSERT_EQ(install.velkd({"migrate-layout", "--helper", "--journal-dir", install.journal_dir().string()}).status, 0);
    const std::string id = install.journal().migration_id.to_string();

    write_file(install.old_config(), "written after the migration\n");
    const std::vector<std::string> rollback{"migrate-layout", "--rollback", "--config", install.old_config().string()};
    RunOutput refused = install.velkd(rollback);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: rollback collision at " + install.old_config().string() +
                               "; pass --force-recovery to quarantine it\n");
    EXPECT_EQ(install.journal().phase, MigrationPhase::completed);
    EXPECT_TRUE(fs::equivalent(install.bin() / "velkd", install.bin() / "pelorad"));
    EXPECT_TRUE(fs::equivalent(install.bin() / "velk", install.bin() / "pelora"));
    EXPECT_TRUE(fs::exists(install.new_config()));

    std::vector<std::string> forced = rollback;
    forced.push_back("--force-recovery");
    RunOutput cut = install.velkd(forced, {{"VELK_MIGRATION_CRASH_AFTER_WRITES", "1"}});
    ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    EXPECT_EQ(install.journal().phase, MigrationPhase::rolling_back);
    ASSERT_TRUE(fs::exists(install.bin() / "velkd"));
    RunOutput finished = install.velkd(forced);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(install.journal().phase, MigrationPhase::rolled_back);
    EXPECT_EQ(differing(tree_of(install.old_root()), old_tree), std::vector<std::string>{});
    EXPECT_EQ(read_file(install.journal_dir() / "recovery-conflicts" / id / "config"), "written after the migration\n");
    auto bin_now = tree_of(install.bin());
    EXPECT_TRUE(bin_now["velkd"] == old_bin.at("velkd"));
    EXPECT_TRUE(bin_now["velk"] == old_bin.at("velk"));
}

// A move to another file system that was cut off leaves a full copy beside its destination; the
// run that carries the move out again removes it.
TEST(LayoutMigration, MoveAcrossFileSystemsRemovesTheCopyAnInterruptedOneLeft) {
    OldInstall install;
    struct stat here {
    }, shm{};
    if (::stat(install.dir().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    run_old_daemon_once(install);
    const auto old_tree = tree_of(install.old_root());
    // The new layout's home on the other file system.
    struct Other {
        fs::path path = fs::path("/dev/shm") / ("velk-layout-" + std::to_string(::getpid()));
        ~Other() { fs::remove_all(path); }
    } other;
    fs::create_directories(other.path);
    fs::create_directories(install.new_root().parent_path().parent_path());
    fs::create_directory_symlink(other.path, install.new_root().parent_path());
    const fs::path left = install.new_root() / ("pelora-migration-" + velk::Uuid::new_v4().to_string() + ".partial");
    fs::create_directories(left / "data");
    write_file(left / "data" / "data.sqlite3", std::string(1 << 20, 'x'));

    RunOutput helper = install.velkd({"migrate-layout", "--helper", "--journal-dir", install.journal_dir().string()});
    ASSERT_EQ(helper.status, 0) << helper.err;
    EXPECT_EQ(install.journal().phase, MigrationPhase::completed);
    EXPECT_FALSE(fs::exists(left));
    for (const auto& e : fs::directory_iterator(install.new_root()))
        EXPECT_EQ(e.path().filename().string().find("pelora-migration-"), std::string::npos) << e.path();
    auto new_tree = tree_of(install.new_root());
    EXPECT_TRUE(new_tree["config/config.toml"] == old_tree.at("config/config.toml"));
    EXPECT_TRUE(new_tree["data/data.sqlite3"] == old_tree.at("data/data.sqlite3"));
}

TEST(LayoutMigration, ServiceUnitMovesToTheNewNameAndComesBackOnRollback) {
    OldInstall install(true);
    run_old_daemon_once(install);
    const auto old_tree = tree_of(install.old_root());

    // The backup holds the unit with both drop-ins, byte for byte.
    auto old_service = velk::migration::decode_service_backup(
        read_file(install.journal_dir() / "pre-pelora-backup" / "old-service.json"));
    ASSERT_TRUE(std::holds_alternative<velk::migration::LinuxService>(old_service));
    const auto& unit = std::get<velk::migration::LinuxService>(old_service);
    EXPECT_EQ(unit.fragment_path, install.units() / "velkd.service");
    ASSERT_EQ(unit.drop_ins.size(), 2u);
    EXPECT_EQ(unit.drop_ins[1].path, install.units() / "velkd.service.d" / "20-env.conf");
    EXPECT_EQ(unit.drop_ins[1].contents, "[Service]\nEnvironment=NOTE=\xff\x01\n");
    EXPECT_TRUE(unit.was_enabled && unit.was_active);

    RunOutput helper = install.velkd({"migrate-layout", "--helper", "--journal-dir", install.journal_dir().string()});
    ASSERT_EQ(helper.status, 0) << helper.err;
    expect_completed(install, old_tree, true);
    EXPECT_EQ(read_file(install.units() / "pelorad.service"),
              "[Service]\nType=notify\nExecStart=" + (install.bin() / "pelorad").string() + " --config " +
                  install.new_config().string() + "\n");
    EXPECT_EQ(read_file(install.units() / "pelorad.service.d" / "10-limits.conf"), "[Service]\nLimitNOFILE=4096\n");
    const std::string calls = read_file(install.dir() / "systemctl.log");
    for (const char* call : {"stop velkd.service", "disable velkd.service", "daemon-reload", "enable pelorad.service",
                             "start pelorad.service"}) {
        EXPECT_NE(calls.find(std::string(call) + "\n"), std::string::npos) << call << " in\n" << calls;
    }
    // The probe found the new daemon serving under the old node name.
    auto identify = http_get(install.port(), "/identify");
    EXPECT_NE(identify.body.find("\"name\":\"old-node\""), std::string::npos) << identify.body;

    RunOutput rollback = install.velkd({"migrate-layout", "--rollback", "--config", install.old_config().string()});
    ASSERT_EQ(rollback.status, 0) << rollback.err;
    EXPECT_EQ(install.journal().phase, MigrationPhase::rolled_back);
    EXPECT_TRUE(fs::exists(install.old_config()));
    EXPECT_FALSE(fs::exists(install.new_config()));
    EXPECT_NE(read_file(install.dir() / "systemctl.log").find("start velkd.service\n"), std::string::npos);
    // The old unit serves again; stop it as systemd would.
    EXPECT_EQ(http_get(install.port(), "/health").status, 200);
    EXPECT_EQ(
        std::system(("PATH=/usr/bin:/bin '" + (install.dir() / "tools" / "systemctl").string() + "' stop velkd.service")
                        .c_str()),
        0);
}

TEST(LayoutMigration, CommandLineMistakesAreRefusedBeforeAnythingRuns) {
    OldInstall install;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"migrate-layout", "--config"}, "--config requires a path"},
        {{"migrate-layout", "--config="}, "--config requires a path"},
        {{"migrate-layout", "--helper", "--journal-dir=relative/dir"}, "--journal-dir must be absolute"},
        {{"migrate-layout", "--bogus"}, "unknown migrate-layout option: --bogus"},
        {{"migrate-layout", "migrate-layout"}, "unknown migrate-layout option: migrate-layout"},
        {{"migrate-layout", "--helper", "--journal-dir", "relative/dir"}, "--journal-dir must be absolute"},
        {{"migrate-layout", "--helper", "--json", "--journal-dir", "/j"},
         "--helper cannot be combined with interactive migration options"},
        {{"migrate-layout", "--helper"}, "--helper requires --journal-dir"},
        {{"migrate-layout", "--journal-dir", "/j"}, "--journal-dir is only valid with --helper"},
        {{"migrate-layout", "--force-recovery"}, "--force-recovery is only valid with --rollback"},
        {{"migrate-layout", "--rollback", "--json"}, "--json is only valid with --dry-run"},
        {{"migrate-layout", "--helper", "--journal-dir", (install.dir() / "nowhere").string()},
         "migration journal is missing"},
    };
    for (const auto& c : cases) {
        RunOutput r = install.velkd(c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, "Error: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Nothing to roll back yet: said so, and nothing is created; the same with the path joined.
    for (const auto& config : {std::vector<std::string>{"--config", install.old_config().string()},
                               std::vector<std::string>{"--config=" + install.old_config().string()}}) {
        std::vector<std::string> args{"migrate-layout", "--rollback"};
        args.insert(args.end(), config.begin(), config.end());
        RunOutput none = install.velkd(args);
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_EQ(none.out, "No layout migration journal exists at " + install.journal_dir().string() +
                                "; nothing to roll back.\n");
        EXPECT_FALSE(fs::exists(install.journal_dir()));
    }
}
