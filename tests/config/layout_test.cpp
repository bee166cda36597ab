#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "daemon/config/brand_layout.hpp"
#include "daemon/config/service_environment.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(BrandLayout, DefaultLocations) {
    test::ScopedEnv env{{"PROGRAMDATA", std::nullopt},
                        {"XDG_CONFIG_HOME", "/home/u/.config"},
                        {"XDG_DATA_HOME", "/home/u/.local/share"}};
    MigrationPaths p = detect_brand_layout(std::nullopt);
    EXPECT_FALSE(p.explicit_config);
    fs::path cfg = ::geteuid() == 0 ? fs::path("/etc") : fs::path("/home/u/.config");
    fs::path data = ::geteuid() == 0 ? fs::path("/var/lib") : fs::path("/home/u/.local/share");
    EXPECT_EQ(p.old_layout.config_path, cfg / "velk/Velk/config/config.toml");
    EXPECT_EQ(p.new_layout.config_path, cfg / "dunvo/Pelora/config/config.toml");
    EXPECT_EQ(p.old_layout.data_dir, data / "velk/Velk/data");
    EXPECT_EQ(p.old_layout.attachments_dir, data / "velk/Velk/data/attachments");
    EXPECT_EQ(p.old_layout.service_name, "velkd");
    EXPECT_EQ(p.new_layout.service_name, "pelorad");
    EXPECT_EQ(p.journal_dir, data / "dunvo/Pelora/Pelora/migration");
    EXPECT_EQ(&active_layout(p), &p.old_layout);
}

TEST(BrandLayout, ExplicitPathsMapToTheNewBrand) {
    test::ScopedEnv env{{"PROGRAMDATA", "/srv/programdata"}, {"XDG_CONFIG_HOME", "/home/u/.config"}};
    fs::path root = ::geteuid() == 0 ? fs::path("/etc") : fs::path("/home/u/.config");
    struct Case {
        fs::path given, mapped, old_data;
    } cases[] = {
        {root / "velk/Velk/config/sub/my.toml", root / "dunvo/Pelora/config/sub/my.toml",
         root / "velk/Velk/config/sub/data"},
        {"/profiles/x/VELK/velk/config/config.toml", "/profiles/x/dunvo/Pelora/config/config.toml",
         "/profiles/x/VELK/velk/data"},
        {"/velk/config.toml", "/pelora/config.toml", "/velk/data"},
        {"/other/config.toml", "/other/config.toml", "/other/data"},
    };
    for (const auto& c : cases) {
        MigrationPaths p = detect_brand_layout(c.given);
        EXPECT_TRUE(p.explicit_config);
        EXPECT_EQ(p.old_layout.config_path, c.given);
        EXPECT_EQ(p.new_layout.config_path, c.mapped) << c.given;
        EXPECT_EQ(p.old_layout.data_dir, c.old_data) << c.given;
    }
    MigrationPaths p = detect_brand_layout(fs::path("/velk/config.toml"));
    EXPECT_EQ(p.new_layout.data_dir, fs::path("/pelora/data"));
    EXPECT_EQ(p.journal_dir, fs::path("/srv/programdata/Pelora/migration"));
    EXPECT_EQ(p.backup_dir, fs::path("/srv/programdata/Pelora/migration/pre-pelora-backup"));
    EXPECT_EQ(p.completed_marker, fs::path("/srv/programdata/Pelora/migration/completed.json"));
}

TEST(ServiceEnvironment, FillsTheUsersEntriesWithoutReplacingConfiguredOnes) {
    test::LogCapture log;
    DaemonConfig c;
    c.env["HOME"] = "/configured";
    apply_service_user_environment(c, platform::ServiceUser{"ana", "/home/ana"});
    EXPECT_EQ(c.env["HOME"], "/configured");
    EXPECT_EQ(c.env["USER"], "ana");
    EXPECT_EQ(c.env["LOGNAME"], "ana");
    EXPECT_EQ(c.env.count("PATH"), 0u);
    EXPECT_TRUE(log.has("auto-detected user profile from config path (running as service) user_profile=/home/ana"));

    DaemonConfig untouched;
    apply_service_user_environment(untouched, std::nullopt);
    EXPECT_TRUE(untouched.env.empty());
}

TEST(ServiceEnvironment, FindsTheAccountWhoseHomeHoldsTheConfiguration) {
    // An account whose home directory is named after it, as /home/<name> is.
    std::optional<platform::ServiceUser> expected;
    setpwent();
    while (passwd* pw = getpwent()) {
        if (pw->pw_uid != 0 && pw->pw_dir && fs::path(pw->pw_dir).filename() == pw->pw_name) {
            expected = platform::ServiceUser{pw->pw_name, pw->pw_dir};
            break;
        }
    }
    endpwent();
    if (!expected) GTEST_SKIP() << "no account with a home named after it";
    fs::path config = expected->home / ".config/velk/Velk/config/config.toml";
    auto found = platform::service_user_for_config(config, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, expected->name);
    EXPECT_EQ(found->home, expected->home);
    EXPECT_FALSE(platform::service_user_for_config(config, false));
    EXPECT_FALSE(platform::service_user_for_config("/tmp/x/config.toml", true));
}

}  // namespace
}  // namespace velk
